import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import { initialTheme, nextTheme } from '@/composables/theme';

describe('theme choice', () => {
  it.each([
    [null, false, 'light'],
    [null, true, 'dark'],
    ['dark', false, 'dark'],
    ['light', true, 'light'],
    ['blue', true, 'dark'],
    ['', false, 'light'],
    ['Dark', false, 'light'],
  ] as const)('stored %j, system prefers dark %s -> %s', (stored, prefersDark, want) => {
    expect(initialTheme(stored, prefersDark)).toBe(want);
  });

  it.each([
    ['light', 'dark'],
    ['dark', 'light'],
    ['', 'light'],
    ['sepia', 'light'],
  ])('toggle %j -> %s', (from, to) => {
    expect(nextTheme(from)).toBe(to);
  });
});

describe('useTheme', () => {
  function preferDark(dark: boolean) {
    vi.stubGlobal('matchMedia', (q: string) => ({ matches: dark && q.includes('dark'), media: q }));
  }
  beforeEach(() => {
    vi.resetModules();
    localStorage.clear();
    document.documentElement.removeAttribute('data-theme');
  });
  afterEach(() => vi.unstubAllGlobals());

  it('starts from the system preference when nothing is stored and marks the root element', async () => {
    preferDark(true);
    const { useTheme } = await import('@/composables/theme');
    const { theme } = useTheme();
    expect(theme.value).toBe('dark');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(localStorage.getItem('theme')).toBeNull();
  });

  it('prefers a stored choice over the system and ignores an invalid one', async () => {
    preferDark(true);
    localStorage.setItem('theme', 'light');
    expect((await import('@/composables/theme')).useTheme().theme.value).toBe('light');
    vi.resetModules();
    localStorage.setItem('theme', 'purple');
    expect((await import('@/composables/theme')).useTheme().theme.value).toBe('dark');
  });

  it('toggles, stores the choice and follows it on the root element', async () => {
    preferDark(false);
    const { useTheme } = await import('@/composables/theme');
    const { theme, toggleTheme, setTheme } = useTheme();
    expect(theme.value).toBe('light');
    toggleTheme();
    await nextTick();
    expect(localStorage.getItem('theme')).toBe('dark');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    setTheme('light');
    await nextTick();
    expect(localStorage.getItem('theme')).toBe('light');
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
  });

  it('shares one theme between all users of the switch', async () => {
    preferDark(false);
    const { useTheme } = await import('@/composables/theme');
    const a = useTheme();
    const b = useTheme();
    a.toggleTheme();
    expect(b.theme.value).toBe('dark');
  });
});
