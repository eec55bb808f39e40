// Program output as a terminal shows it, fed piece by piece as it arrives: a line break starts a
// new line, a carriage return goes back to the line's start (what follows overwrites it, as a
// progress line rewriting itself), a backspace takes back the character before it, and colour and
// cursor sequences (ESC [ ... letter) are left out. A piece may end anywhere, even inside a
// sequence or between a carriage return and its line break.

export interface ScreenLine {
  text: string;
  /** standard error wrote into this line */
  err: boolean;
}

export interface Screen {
  lines: ScreenLine[];
  /** the cursor's column in the last line */
  col: number;
  /** inside an escape sequence: 'esc' after ESC, 'csi' after ESC [ */
  escape: '' | 'esc' | 'csi';
  /** lines dropped from the top to keep at most the limit */
  dropped: number;
}

export const newScreen = (): Screen => ({ lines: [{ text: '', err: false }], col: 0, escape: '', dropped: 0 });

/** Writes one piece of output; keeps the last `keep` lines. Changes the screen in place. */
export function writeScreen(screen: Screen, text: string, err = false, keep = Infinity): Screen {
  let line = screen.lines[screen.lines.length - 1];
  let out = line.text;
  let col = screen.col;
  let touched = false;
  const put = () => {
    line.text = out;
    if (touched && err) line.err = true;
    touched = false;
  };
  for (const ch of text) {
    if (screen.escape === 'esc') {
      screen.escape = ch === '[' ? 'csi' : '';
      continue;
    }
    if (screen.escape === 'csi') {
      if (ch >= '@' && ch <= '~') screen.escape = '';
      continue;
    }
    switch (ch) {
      case '\x1b':
        screen.escape = 'esc';
        break;
      case '\n':
        put();
        line = { text: '', err: false };
        screen.lines.push(line);
        out = '';
        col = 0;
        break;
      case '\r':
        col = 0;
        break;
      case '\b':
        if (col > 0) {
          const w = col >= 2 && /[\udc00-\udfff]/.test(out[col - 1]) && /[\ud800-\udbff]/.test(out[col - 2]) ? 2 : 1;
          out = out.slice(0, col - w) + out.slice(col);
          col -= w;
          touched = true;
        }
        break;
      default: {
        // the cursor counts UTF-16 units: a character outside the first plane takes two
        const under = out.codePointAt(col);
        const width = under === undefined ? 0 : under > 0xffff ? 2 : 1;
        out = out.slice(0, col) + ch + out.slice(col + width);
        col += ch.length;
        touched = true;
      }
    }
  }
  put();
  screen.col = col;
  if (screen.lines.length > keep) {
    const drop = screen.lines.length - keep;
    screen.lines.splice(0, drop);
    screen.dropped += drop;
  }
  return screen;
}

/** A whole output as a terminal would show it. */
export function terminalText(text: string): string {
  // (ESC starts a terminal's control sequence: the one control character looked for here)
  // eslint-disable-next-line no-control-regex
  if (!/[\r\b\x1b]/.test(text)) return text;
  return writeScreen(newScreen(), text)
    .lines.map((l) => l.text)
    .join('\n');
}
