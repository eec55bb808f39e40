import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createApp } from 'vue';
import { initialLanguage, nextLanguage } from '@/composables/language';

describe('language choice', () => {
  it.each([
    [null, 'en'],
    ['en', 'en'],
    ['zh', 'zh'],
    ['fr', 'en'],
    ['', 'en'],
  ] as const)('stored %j -> %s', (stored, want) => {
    expect(initialLanguage(stored)).toBe(want);
  });

  it.each([
    ['en', 'zh'],
    ['zh', 'en'],
    ['fr', 'en'],
  ])('toggle %s -> %s', (from, to) => {
    expect(nextLanguage(from)).toBe(to);
  });
});

describe('useLanguage', () => {
  beforeEach(() => {
    vi.resetModules();
    localStorage.clear();
  });

  async function install() {
    const mod = await import('@/composables/language');
    mod.installLanguage(createApp({}));
    return mod.useLanguage();
  }

  it('starts in the stored language and translates with it', async () => {
    localStorage.setItem('language', 'zh');
    const { language, t } = await install();
    expect(language.value).toBe('zh');
    expect(t('login.username')).toBe('用户名');
    expect(document.documentElement.getAttribute('lang')).toBe('zh-CN');
  });

  it('toggles, stores the choice and translates at once', async () => {
    const { language, toggleLanguage, t } = await install();
    expect(language.value).toBe('en');
    expect(t('common.logout')).toBe('Logout');
    toggleLanguage();
    expect(language.value).toBe('zh');
    expect(localStorage.getItem('language')).toBe('zh');
    expect(t('common.logout')).toBe('登出');
    toggleLanguage();
    expect(localStorage.getItem('language')).toBe('en');
    expect(t('common.logout')).toBe('Logout');
  });

  it('survives a storage that refuses to write', async () => {
    const { toggleLanguage, language } = await install();
    const spy = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('quota', 'QuotaExceededError');
    });
    expect(() => toggleLanguage()).not.toThrow();
    expect(language.value).toBe('zh');
    spy.mockRestore();
  });
});
