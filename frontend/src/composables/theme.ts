import { ref, watchEffect } from 'vue';
import { readStored, writeStored } from './storage';

export type Theme = 'light' | 'dark';
export const THEME_KEY = 'theme';

/** The stored choice when it is a valid one, else the system's preference. */
export function initialTheme(stored: string | null, prefersDark: boolean): Theme {
  if (stored === 'light' || stored === 'dark') return stored;
  return prefersDark ? 'dark' : 'light';
}

/** light -> dark; anything else -> light */
export function nextTheme(current: string): Theme {
  return current === 'light' ? 'dark' : 'light';
}

function systemPrefersDark(): boolean {
  try {
    return window.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false;
  } catch {
    return false;
  }
}

// One theme for the whole page: the login screen and the header share it.
const theme = ref<Theme>(initialTheme(readStored(THEME_KEY), systemPrefersDark()));
let applied = false;

export function useTheme() {
  if (!applied) {
    applied = true;
    watchEffect(() => document.documentElement.setAttribute('data-theme', theme.value));
  }
  function setTheme(value: Theme) {
    theme.value = value;
    writeStored(THEME_KEY, value);
  }
  function toggleTheme() {
    setTheme(nextTheme(theme.value));
  }
  return { theme, setTheme, toggleTheme };
}
