import { createI18n } from 'vue-i18n';
import en from './en';
import zh from './zh';

export type Language = 'en' | 'zh';
export const LANGUAGES: readonly Language[] = ['en', 'zh'];

export const messages = { en, zh };

/**
 * The page's language tables: dotted keys, named placeholders ("{process}"), English for any key
 * that the current table lacks. Missing keys are not reported on the console.
 */
export function createPageI18n(locale: Language, tables: Record<Language, object> = messages) {
  return createI18n({
    legacy: false,
    globalInjection: true,
    locale,
    fallbackLocale: 'en',
    messages: tables as typeof messages,
    missingWarn: false,
    fallbackWarn: false,
    warnHtmlMessage: false,
  });
}

export type PageI18n = ReturnType<typeof createPageI18n>;
