// The pre-check report: every server of the list in its order, and for each its verdict, pass rate,
// duration and every check with status, message, output and error. In the language shown, except
// the checks' messages and outputs, which are the servers' and the back end's own texts.
import { messages, type Language } from '@/i18n';
import { checkKey, passRate, statusKey, type ServerRun } from './results';

const WORDS = {
  en: {
    title: 'Server Pre-check Report',
    time: 'Time: ',
    servers: (n: number, passed: number, failed: number, notRun: number) =>
      `Servers: ${n}, passed: ${passed}, failed: ${failed}` + (notRun ? `, not checked: ${notRun}` : ''),
    result: 'Result: ',
    passed: '✓ Passed',
    failed: '✗ Failed',
    notRun: '- Not checked',
    checks: 'Checks:',
    output: 'Output:',
    required: 'required',
  },
  zh: {
    title: '服务器预检查报告',
    time: '时间: ',
    servers: (n: number, passed: number, failed: number, notRun: number) =>
      `服务器: ${n}, 通过: ${passed}, 未通过: ${failed}` + (notRun ? `, 未检查: ${notRun}` : ''),
    result: '结果: ',
    passed: '✓ 通过',
    failed: '✗ 未通过',
    notRun: '- 未检查',
    checks: '检查项:',
    output: '输出:',
    required: '必需',
  },
} as const;

/** The local date and time as English (United States) or Chinese (China) write it. */
export const reportTime = (now: Date, lang: Language) => now.toLocaleString(lang === 'en' ? 'en-US' : 'zh-CN');

export interface ReportServer {
  name: string;
  /** the address the list shows for it */
  address: string;
  run: ServerRun | undefined;
}

const RULE = '='.repeat(43);
const linesOf = (text: string) => text.replace(/\n+$/, '').split('\n');

function lookup(lang: Language, key: string): string {
  const value = key
    .split('.')
    .reduce<unknown>((o, k) => (o as Record<string, unknown> | undefined)?.[k], messages[lang]);
  return typeof value === 'string' ? value : key;
}

export function reportText(servers: readonly ReportServer[], lang: Language, time: string): string {
  const w = WORDS[lang];
  const say = (key: string) => lookup(lang, key);
  let passed = 0;
  let failed = 0;
  let notRun = 0;
  for (const s of servers) {
    if (s.run?.state === 'done' && s.run.result.success) passed++;
    else if (s.run?.state === 'done' || s.run?.state === 'failed') failed++;
    else notRun++;
  }
  const lines = [w.title, RULE, w.time + time, w.servers(servers.length, passed, failed, notRun), RULE];
  servers.forEach((s, n) => {
    const run = s.run;
    const head = run?.state === 'done' ? run.result.serverName : s.address;
    lines.push('', `${n + 1}. ${s.name} - ${head}`);
    if (run?.state === 'failed') {
      lines.push(`   ${w.result}${w.failed}`, `   ${say('precheck.error')}: ${run.error}`);
      return;
    }
    if (run?.state !== 'done') {
      lines.push(`   ${w.result}${w.notRun}`);
      return;
    }
    const r = run.result;
    lines.push(
      `   ${w.result}${r.success ? w.passed : w.failed}`,
      `   ${say('precheck.passRate')}: ${r.passedItems}/${r.totalItems} (${passRate(r)}%)`,
      `   ${say('precheck.duration')}: ${r.duration} ${say('precheck.seconds')}`,
      `   ${w.checks}`,
    );
    r.items.forEach((item, i) => {
      const label = checkKey(item.name);
      const status = statusKey(item.status);
      const name = label ? `${say(label)} [${item.name}]` : item.name;
      const flag = item.required ? ` (${w.required})` : '';
      lines.push(`   ${i + 1}. ${name}${flag}: ${status ? say(status) : item.status} - ${item.message}`);
      if (item.output) lines.push(`      ${w.output}`, ...linesOf(item.output).map((l) => `      ${l}`));
      if (item.error) lines.push(`      ${say('precheck.error')}: ${item.error}`);
    });
  });
  return lines.map((l) => `${l}\n`).join('');
}

/** Name of the downloaded report: precheck-report-<UTC time as YYYY-MM-DDTHH-MM-SS>.txt */
export function downloadName(now: Date): string {
  return `precheck-report-${now.toISOString().slice(0, 19).replace(/:/g, '-')}.txt`;
}
