import { computed } from 'vue';
import type { App } from 'vue';
import { createPageI18n, type Language, type PageI18n } from '@/i18n';
import { readStored, writeStored } from './storage';

export const LANGUAGE_KEY = 'language';

/** The stored choice, English when none (or an unknown one) is stored. */
export function initialLanguage(stored: string | null): Language {
  return stored === 'zh' ? 'zh' : 'en';
}

/** en -> zh; anything else -> en */
export function nextLanguage(current: string): Language {
  return current === 'en' ? 'zh' : 'en';
}

let i18n: PageI18n | null = null;

function markDocument(lang: Language) {
  // lets the browser pick Chinese glyphs for Chinese text
  document.documentElement.setAttribute('lang', lang === 'zh' ? 'zh-CN' : 'en');
}

/** Creates the page's language tables in the stored language and installs them in the app. */
export function installLanguage(app: App): PageI18n {
  const lang = initialLanguage(readStored(LANGUAGE_KEY));
  i18n = createPageI18n(lang);
  markDocument(lang);
  app.use(i18n);
  return i18n;
}

export function useLanguage() {
  if (!i18n) throw new Error('language tables not installed');
  const g = i18n.global;
  const language = computed<Language>(() => g.locale.value as Language);
  function setLanguage(value: Language) {
    g.locale.value = value;
    writeStored(LANGUAGE_KEY, value);
    markDocument(value);
  }
  function toggleLanguage() {
    setLanguage(nextLanguage(g.locale.value));
  }
  const t = (key: string, values?: Record<string, unknown>): string => (values ? g.t(key, values) : g.t(key));
  return { language, setLanguage, toggleLanguage, t };
}
