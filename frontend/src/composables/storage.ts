// Local storage that never throws: a page whose storage is unavailable (disabled, full, a private
// session) still works, it only forgets its choices.

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // nothing to do: the choice lasts until the page is reloaded
  }
}

export function removeStored(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // nothing stored, nothing to remove
  }
}

/**
 * Takes texts prepared for this installation into local storage, each under its key where nothing
 * is stored yet (what the operator stored stays). Answers the keys written.
 */
export function seedStored(defaults: Record<string, unknown> | null | undefined): string[] {
  const written: string[] = [];
  if (!defaults || typeof defaults !== 'object') return written;
  for (const [key, text] of Object.entries(defaults)) {
    if (typeof text !== 'string' || readStored(key) !== null) continue;
    writeStored(key, text);
    if (readStored(key) === text) written.push(key);
  }
  return written;
}
