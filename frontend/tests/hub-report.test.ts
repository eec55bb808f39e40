// The verification report and its short form, in both languages, from one fixed result.
import { describe, expect, it } from 'vitest';
import type { HubVerifyResult } from '@/api';
import { copyText, downloadName, reportLanguage, reportText, reportTime } from '@/hub/report';

const result: HubVerifyResult = {
  success: false,
  checks: [
    {
      name: '挂载检查',
      status: 'OK',
      message: '✓ /mnt/pbxdata 和 /mnt/recording 已正常挂载',
      output: '/dev/loop5p1  248M  /mnt/pbxdata\n/dev/loop6p1  248M  /mnt/recording\n',
      nameKey: 'mountCheck',
      messageKey: 'mountOK',
    },
    {
      name: 'java 检查',
      status: 'ERROR',
      message: '✗ java 进程未运行',
      output: '',
      nameKey: 'processCheck',
      messageKey: 'processNotRunning',
      messageParams: { process: 'java' },
    },
    { name: '块设备检查', status: 'WARNING', message: '⚠ odd', output: 'one line' },
  ],
  database_info: {
    found: true,
    data: 'id\tip\n7\t198.18.0.20',
    message: '✓ 在数据库中找到IP为 198.18.0.20 的Hub记录',
    messageKey: 'dbFound',
    messageParams: { ip: '198.18.0.20' },
  },
};
const base = { result, hubIP: '198.18.0.20', time: 'TIME' };
const eq = '='.repeat(43);
const dash = '-'.repeat(43);

describe('verification report', () => {
  it("in English: English headings, the checks in the back end's words, every line ending in a line feed", () => {
    expect(reportText({ ...base, lang: 'en' })).toBe(
      [
        'Hub Installation Verification Report',
        eq,
        'Verification Time: TIME',
        'Hub Internal IP: 198.18.0.20',
        'Verification Status: ✗ Failed',
        eq,
        '',
        'Check Results:',
        dash,
        '1. 挂载检查',
        '   Status: OK',
        '   Message: ✓ /mnt/pbxdata 和 /mnt/recording 已正常挂载',
        '   Output:',
        '   /dev/loop5p1  248M  /mnt/pbxdata',
        '   /dev/loop6p1  248M  /mnt/recording',
        '',
        '2. java 检查',
        '   Status: ERROR',
        '   Message: ✗ java 进程未运行',
        '',
        '3. 块设备检查',
        '   Status: WARNING',
        '   Message: ⚠ odd',
        '   Output:',
        '   one line',
        '',
        '',
        'ORV Database Verification:',
        dash,
        'Status: ✓ Record found',
        'Message: ✓ 在数据库中找到IP为 198.18.0.20 的Hub记录',
        'Data:',
        'id\tip',
        '7\t198.18.0.20',
        '',
      ].join('\n'),
    );
  });

  it('in Chinese: Chinese headings, the same checks', () => {
    const passed = {
      ...result,
      success: true,
      checks: result.checks.slice(1, 2),
      database_info: { ...result.database_info!, found: false, data: '' },
    };
    expect(reportText({ ...base, result: passed, lang: 'zh' })).toBe(
      [
        'Hub安装验证报告',
        eq,
        '验证时间: TIME',
        'Hub内网IP: 198.18.0.20',
        '验证状态: ✓ 通过',
        eq,
        '',
        '检查项结果:',
        dash,
        '1. java 检查',
        '   状态: ERROR',
        '   消息: ✗ java 进程未运行',
        '',
        '',
        'ORV数据库验证:',
        dash,
        '状态: ✗ 未找到记录',
        '消息: ✓ 在数据库中找到IP为 198.18.0.20 的Hub记录',
        '',
      ].join('\n'),
    );
  });

  it('without a database record ends after the checks', () => {
    const text = reportText({ ...base, result: { ...result, database_info: undefined }, lang: 'en' });
    expect(text.endsWith('   one line\n\n')).toBe(true);
    expect(text).not.toContain('ORV Database');
  });
});

describe('copied text', () => {
  it.each([
    [
      'en',
      [
        'Hub Installation Verification Report',
        'Verification Time: TIME',
        'Hub Internal IP: 198.18.0.20',
        'Verification Status: ✗ Failed',
        '',
        '1. 挂载检查: OK - ✓ /mnt/pbxdata 和 /mnt/recording 已正常挂载',
        '2. java 检查: ERROR - ✗ java 进程未运行',
        '3. 块设备检查: WARNING - ⚠ odd',
        '',
        'ORV Database: ✓ 在数据库中找到IP为 198.18.0.20 的Hub记录',
      ],
    ],
    [
      'zh',
      [
        'Hub安装验证报告',
        '验证时间: TIME',
        'Hub内网IP: 198.18.0.20',
        '验证状态: ✗ 失败',
        '',
        '1. 挂载检查: OK - ✓ /mnt/pbxdata 和 /mnt/recording 已正常挂载',
        '2. java 检查: ERROR - ✗ java 进程未运行',
        '3. 块设备检查: WARNING - ⚠ odd',
        '',
        'ORV数据库: ✓ 在数据库中找到IP为 198.18.0.20 的Hub记录',
      ],
    ],
  ] as const)('in %s', (lang, lines) => {
    expect(copyText({ ...base, lang })).toBe(lines.join('\n'));
  });

  it('without a database record has no database line', () => {
    expect(
      copyText({ ...base, result: { ...result, database_info: undefined }, lang: 'en' }).endsWith('WARNING - ⚠ odd'),
    ).toBe(true);
  });
});

describe('report language, time and file name', () => {
  it('is English only under the English title', () => {
    expect(reportLanguage('Hub Expansion Deployment')).toBe('en');
    expect(reportLanguage('Hub 扩增部署')).toBe('zh');
  });

  it('writes the local time as the United States and China do', () => {
    const when = new Date(2025, 2, 4, 15, 6, 7); // local time
    expect(reportTime(when, 'en')).toBe('3/4/2025, 3:06:07 PM');
    expect(reportTime(when, 'zh')).toBe('2025/3/4 15:06:07');
  });

  it('names the download after the address and the UTC time', () => {
    expect(downloadName('198.18.0.20', new Date(Date.UTC(2025, 0, 2, 3, 4, 5)))).toBe(
      'hub-verify-198.18.0.20-2025-01-02T03-04-05.txt',
    );
  });
});
