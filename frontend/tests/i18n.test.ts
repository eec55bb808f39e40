import { describe, expect, it } from 'vitest';
import { createPageI18n, messages } from '@/i18n';
import en from '@/i18n/en';
import zh from '@/i18n/zh';

function keys(o: object, prefix = ''): string[] {
  return Object.entries(o).flatMap(([k, v]) =>
    typeof v === 'object' && v !== null ? keys(v, `${prefix}${k}.`) : [`${prefix}${k}`],
  );
}

// values for every placeholder name the tables use
const values = {
  process: 'P',
  count: 3,
  ports: '80,443',
  expected: 2,
  actual: 1,
  error: 'E',
  ip: '10.0.0.1',
  file: 'F',
  name: 'N',
  added: 4,
  replaced: 5,
  passed: 6,
  failed: 7,
  running: 8,
  queued: 9,
  time: '1m 05s',
  start: 'S',
  end: 'T',
  user: 'U',
  step: 10,
  row: 'R',
  cluster: 'C',
  changes: 10,
  nothing: 11,
  n: 12,
  server: 'V',
  check: 'K',
  status: 'Q',
  message: 'M',
};

describe('language tables', () => {
  it('have the same keys in English and Chinese', () => {
    expect(keys(zh).sort()).toEqual(keys(en).sort());
  });

  it.each(['en', 'zh'] as const)('render every %s text as written, placeholders filled', (lang) => {
    // catches texts that the message syntax would bend: "@" (linked keys), "|" (plural forms), braces
    const { t } = createPageI18n(lang).global;
    const table = messages[lang] as unknown as Record<string, unknown>;
    for (const key of keys(table)) {
      const raw = key.split('.').reduce<unknown>((o, k) => (o as Record<string, unknown>)[k], table) as string;
      const want = raw.replace(/\{(\w+)\}/g, (_, name: keyof typeof values) => String(values[name]));
      expect(t(key, values), key).toBe(want);
    }
  });

  it('keeps texts that look like message syntax as they are', () => {
    const { t } = createPageI18n('en').global;
    expect(t('hub.skipStepConfirm')).toBe(en.hub.skipStepConfirm);
    expect(t('hub.rebootSuccessMessage')).toContain('\n\n⏰ ');
    expect(t('hub.clearConfig')).toBe('🗑️ Clear Config');
  });
});

describe('lookup', () => {
  it.each([
    ['en', 'hub.verify.processOK', '✓ P running normally (processes: 3, ports: 80,443)'],
    ['zh', 'hub.verify.processOK', '✓ P 运行正常 (进程: 3, 端口: 80,443)'],
    ['en', 'hub.verify.processPortInsufficient', '✗ P port count insufficient (expected: 2, actual: 1)'],
    ['zh', 'ipchange.validation.portNotListening', '⚠️ 进程运行正常，但端口 80,443 未监听'],
    ['en', 'hub.verify.dbNotFound', '✗ No Hub record found for IP 10.0.0.1'],
    ['zh', 'login.invalidCredentials', '用户名或密码错误'],
  ] as const)('%s %s fills its named placeholders', (lang, key, want) => {
    expect(createPageI18n(lang).global.t(key, values)).toBe(want);
  });

  it('falls back to English for a key the Chinese table lacks', () => {
    const partial = structuredClone(zh) as { hub: { verify: Record<string, string> } };
    delete partial.hub.verify.mountOK;
    const { t } = createPageI18n('zh', { en, zh: partial as typeof zh }).global;
    expect(t('hub.verify.mountOK')).toBe('✓ /mnt/pbxdata and /mnt/recording mounted successfully');
    expect(t('hub.verify.mountCheck')).toBe('挂载检查');
  });

  it('switches every text when the locale changes', () => {
    const g = createPageI18n('en').global;
    expect(g.t('modules.hub')).toBe('Hub Expansion');
    g.locale.value = 'zh';
    expect(g.t('modules.hub')).toBe('Hub扩展');
    expect(g.t('common.switchLang')).toBe('切换到中文');
  });
});
