import { afterEach, describe, expect, it, vi } from 'vitest';
import { seedStored } from '@/composables/storage';
import { FORM_KEY, loadForm } from '@/hub/form';

describe('seedStored', () => {
  afterEach(() => {
    localStorage.clear();
    vi.restoreAllMocks();
  });

  it('writes each text under its key where nothing is stored, and keeps what was stored', () => {
    localStorage.setItem('theme', 'light');
    localStorage.setItem('language', '');
    const form = JSON.stringify({
      orvHost: '198.51.100.10',
      orvUser: 'operator',
      disk1: '/dev/loop5',
      orvPassword: 'p',
    });
    const written = seedStored({ theme: 'dark', language: 'zh', [FORM_KEY]: form, broken: 7, other: null });
    expect(written).toEqual([FORM_KEY]);
    expect(localStorage.getItem('theme')).toBe('light');
    expect(localStorage.getItem('language')).toBe('');
    expect(localStorage.getItem('broken')).toBeNull();
    // the wizard reads it as its own stored copy: a password in it is never taken
    const loaded = loadForm(localStorage.getItem(FORM_KEY));
    expect([loaded.orvHost, loaded.orvUser, loaded.disk1, loaded.orvPassword]).toEqual([
      '198.51.100.10',
      'operator',
      '/dev/loop5',
      '',
    ]);
  });

  it.each([null, undefined, 'text', 3])('takes %j as no defaults', (defaults) => {
    expect(seedStored(defaults as never)).toEqual([]);
    expect(localStorage.length).toBe(0);
  });

  it('answers nothing written when the storage refuses', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    expect(seedStored({ theme: 'dark' })).toEqual([]);
  });
});
