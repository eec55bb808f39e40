// The verification report (exported as a file) and its short form (copied to the clipboard). Both
// are in the language shown, except the checks' names and messages: those are the back end's own
// (Chinese) texts in either language.
import type { HubVerifyResult } from '@/api';

export type ReportLanguage = 'en' | 'zh';

const WORDS = {
  en: {
    title: 'Hub Installation Verification Report',
    time: 'Verification Time: ',
    address: 'Hub Internal IP: ',
    status: 'Verification Status: ',
    passed: '✓ Passed',
    failed: '✗ Failed',
    checks: 'Check Results:',
    checkStatus: 'Status',
    message: 'Message',
    output: 'Output',
    database: 'ORV Database Verification:',
    found: '✓ Record found',
    notFound: '✗ Record not found',
    data: 'Data',
    databaseShort: 'ORV Database',
  },
  zh: {
    title: 'Hub安装验证报告',
    time: '验证时间: ',
    address: 'Hub内网IP: ',
    status: '验证状态: ',
    passed: '✓ 通过',
    failed: '✗ 失败',
    checks: '检查项结果:',
    checkStatus: '状态',
    message: '消息',
    output: '输出',
    database: 'ORV数据库验证:',
    found: '✓ 找到记录',
    notFound: '✗ 未找到记录',
    data: '数据',
    databaseShort: 'ORV数据库',
  },
} as const;

/** The report's language: English exactly when the wizard's title is the English one. */
export const reportLanguage = (hubTitle: string): ReportLanguage =>
  hubTitle === 'Hub Expansion Deployment' ? 'en' : 'zh';

/** The local date and time as English (United States) or Chinese (China) write it. */
export const reportTime = (now: Date, lang: ReportLanguage) => now.toLocaleString(lang === 'en' ? 'en-US' : 'zh-CN');

export interface ReportInput {
  result: HubVerifyResult;
  hubIP: string;
  /** as reportTime gives it */
  time: string;
  lang: ReportLanguage;
}

/** The lines of a text that ends with a line feed or not. */
const linesOf = (text: string) => text.replace(/\n$/, '').split('\n');

function head({ result, hubIP, time, lang }: ReportInput): string[] {
  const w = WORDS[lang];
  return [w.title, w.time + time, w.address + hubIP, w.status + (result.success ? w.passed : w.failed)];
}

export function reportText(input: ReportInput): string {
  const w = WORDS[input.lang];
  const { result } = input;
  const [title, ...facts] = head(input);
  const lines = [title, '='.repeat(43), ...facts, '='.repeat(43), '', w.checks, '-'.repeat(43)];
  result.checks.forEach((c, i) => {
    lines.push(`${i + 1}. ${c.name}`, `   ${w.checkStatus}: ${c.status}`, `   ${w.message}: ${c.message}`);
    if (c.output) lines.push(`   ${w.output}:`, ...linesOf(c.output).map((l) => `   ${l}`));
    lines.push('');
  });
  const db = result.database_info;
  if (db) {
    lines.push('', w.database, '-'.repeat(43));
    lines.push(`${w.checkStatus}: ${db.found ? w.found : w.notFound}`, `${w.message}: ${db.message}`);
    if (db.data) lines.push(`${w.data}:`, ...linesOf(db.data));
  }
  return lines.map((l) => `${l}\n`).join('');
}

export function copyText(input: ReportInput): string {
  const w = WORDS[input.lang];
  const { result } = input;
  const lines = [...head(input), ''];
  result.checks.forEach((c, i) => lines.push(`${i + 1}. ${c.name}: ${c.status} - ${c.message}`));
  if (result.database_info) lines.push('', `${w.databaseShort}: ${result.database_info.message}`);
  return lines.join('\n');
}

/** Name of the downloaded report: hub-verify-<address>-<UTC time as YYYY-MM-DDTHH-MM-SS>.txt */
export function downloadName(hubIP: string, now: Date): string {
  const stamp = now.toISOString().slice(0, 19).replace(/:/g, '-');
  return `hub-verify-${hubIP}-${stamp}.txt`;
}
