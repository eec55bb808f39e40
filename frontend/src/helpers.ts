// Helpers every feature of the page uses: error texts, the clipboard, local time stamps, the
// downloads of browser mode, SSH ports.

/** An error's text, as the back end or the browser gave it. */
export const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** The clipboard, or where it is not offered (a page that is not a secure context), a selection copied. */
export async function writeClipboard(text: string) {
  if (navigator.clipboard?.writeText) return navigator.clipboard.writeText(text);
  const area = document.createElement('textarea');
  area.value = text;
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  const ok = document.execCommand('copy');
  area.remove();
  if (!ok) throw new Error('copy refused');
}

/** The local time as YYYY-MM-DDTHH:MM:SS+HH:MM, as the program writes it into files. */
export function localStamp(now: Date): string {
  const pad = (n: number) => String(Math.trunc(Math.abs(n))).padStart(2, '0');
  const off = -now.getTimezoneOffset();
  const zone = off === 0 ? 'Z' : `${off > 0 ? '+' : '-'}${pad(off / 60)}:${pad(off % 60)}`;
  return (
    `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}` +
    `T${pad(now.getHours())}:${pad(now.getMinutes())}:${pad(now.getSeconds())}${zone}`
  );
}

/** True for the refusal of a program that has no file dialog (browser mode). */
export const noDialog = (e: unknown) => /^failed to show (save|open) dialog: /.test(errorText(e));

/** Where no file dialog is offered (browser mode): the text as a download. */
export function download(text: string, name: string, type: string) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([text], { type }));
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10_000);
}

/** SSH's port, where a form leaves it out. */
export const DEFAULT_PORT = 22;

/**
 * The port to send: a number field that was emptied holds "" (and anything not a number may reach
 * it), which the back end cannot take as an integer; those and 0 mean the default port.
 */
export function portOf(value: unknown): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(n)) return DEFAULT_PORT;
  const whole = Math.trunc(n);
  return whole === 0 ? DEFAULT_PORT : whole;
}
