// The validation report: one text with the overall summary, then per server its summary and every
// check with its outcome, in the language shown.
import type { AllValidationResult, ValidationCheckItem } from '@/api';

export type Translate = (key: string, values?: Record<string, unknown>) => string;

/** The servers in the order of the page. */
export const VALIDATION_ORDER = ['CM', 'SBC', 'Proxy', 'Hub'] as const;

/**
 * An item's outcome in the language shown: its message key (a key of ipchange.validation) when it
 * has one, else its own text.
 */
export function itemMessage(item: ValidationCheckItem, t: Translate): string {
  if (item.messageKey) return t(`ipchange.validation.${item.messageKey}`, { ports: item.ports, process: item.process });
  return item.message;
}

export function validationReport(result: AllValidationResult, t: Translate, when: Date): string {
  const lines: string[] = [];
  lines.push(`${t('ipchange.validationSummary')}: ${result.summary}`);
  lines.push(`${when.toISOString()}`);
  for (const key of VALIDATION_ORDER) {
    const s = result.servers[key];
    if (!s) continue;
    lines.push('');
    lines.push(`[${key}] ${s.serverName} ${s.success ? '✓' : '✗'} ${s.summary}`);
    for (const item of s.items ?? []) {
      lines.push(
        `  ${item.success ? '✓' : '✗'} ${item.name} (${item.process}${item.ports ? `:${item.ports}` : ''}) ${itemMessage(item, t)}`,
      );
    }
  }
  return lines.join('\n') + '\n';
}
