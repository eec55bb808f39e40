#!/usr/bin/env bash
# Keeps the README and the guides true to the repository:
# - every relative link of README.md and docs/*.md names a file or folder that exists, and a link
#   with a #part names a heading of that file (as the heading's anchor: lower case, punctuation
#   left out, spaces as hyphens; a second heading of the same text gets -1, and so on);
# - every line of the README's `sh` code blocks runs as written: a script of the repository that
#   exists and may be executed (also as `bash FILE`), or, given the program, a mode of build/vorn
#   that `VORN --help` lists, word for word (the text before the line's `#` comment).
#
#   scripts/check-docs.sh          the links and the scripts (no program needed: the test command's
#                                  early part)
#   scripts/check-docs.sh VORN     the same, and the modes against VORN --help (CTest docs_check)
#
# Prints each fault as FILE:LINE: what, and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
help=
if [ $# -gt 0 ]; then
  help=$("$1" --help) || { echo "check-docs: $1 --help failed" >&2; exit 1; }
fi
exec python3 - "$help" <<'EOF'
import glob, os, re, sys

help_text = sys.argv[1]
faults = []
fence = re.compile(r'^\s*(```|~~~)')

def lines_outside_code(path):
    """(number, line, in_block, block_info) for each line of a Markdown file."""
    in_block, info = False, ''
    with open(path, encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip('\n')
            m = fence.match(line)
            if m:
                if in_block:
                    in_block = False
                else:
                    in_block, info = True, line.strip()[3:].strip()
                continue
            yield n, line, in_block, info

def slug(heading):
    text = re.sub(r'\[([^\]]*)\]\([^)]*\)', r'\1', heading)  # a link's text
    text = text.strip().lower()
    text = ''.join(c for c in text if c.isalnum() or c in ' -_')
    return text.replace(' ', '-')

anchors_of = {}
def anchors(path):
    if path not in anchors_of:
        seen, found = {}, set()
        for _, line, in_block, _ in lines_outside_code(path):
            m = re.match(r'^#{1,6}\s+(.*?)\s*#*\s*$', line)
            if in_block or not m:
                continue
            s = slug(m.group(1))
            k = seen.get(s, 0)
            seen[s] = k + 1
            found.add(s if k == 0 else f'{s}-{k}')
        anchors_of[path] = found
    return anchors_of[path]

link = re.compile(r'\[[^\]]*\]\(([^)\s]+)(?:\s+"[^"]*")?\)')
docs = ['README.md'] + sorted(glob.glob('docs/*.md'))
links = 0
for doc in docs:
    for n, line, in_block, _ in lines_outside_code(doc):
        if in_block:
            continue
        for target in link.findall(re.sub(r'`[^`]*`', '', line)):
            if re.match(r'^[a-z][a-z0-9+.-]*:', target):
                continue  # http:, https:, mailto:: not a file of the repository
            links += 1
            path, _, part = target.partition('#')
            full = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
            if not os.path.exists(full):
                faults.append(f'{doc}:{n}: link to {target}: no {full}')
            elif part:
                if not full.endswith('.md'):
                    faults.append(f'{doc}:{n}: link to {target}: #{part} in a file that is not Markdown')
                elif part not in anchors(full):
                    faults.append(f'{doc}:{n}: link to {target}: no heading #{part} in {full}')

# The modes --help lists: each "vorn ..." line's words before the description, and each long option.
modes = set()
for line in help_text.splitlines():
    m = re.match(r'^\s+(vorn\b.*)$', line)
    if m:
        modes.add(re.split(r'\s{2,}', m.group(1).strip())[0])
    m = re.match(r'^\s+(?:-\w,)?(--[\w-]+)', line)
    if m:
        modes.add('vorn ' + m.group(1))

commands = 0
for n, line, in_block, info in lines_outside_code('README.md'):
    if not in_block or info != 'sh':
        continue
    command = re.split(r'\s#', ' ' + line, maxsplit=1)[0].strip()
    if not command:
        continue
    commands += 1
    words = command.split()
    if words[0] == 'build/vorn':
        if help_text and 'vorn' + command[len('build/vorn'):] not in modes:
            faults.append(f'README.md:{n}: {command}: not a mode of vorn --help')
        continue
    script = words[1] if words[0] == 'bash' and len(words) > 1 else words[0]
    if '/' not in script or not os.path.isfile(script):
        faults.append(f'README.md:{n}: {command}: {script} is not a file of the repository')
    elif words[0] != 'bash' and not os.access(script, os.X_OK):
        faults.append(f'README.md:{n}: {command}: {script} may not be executed')

for f in faults:
    print(f, file=sys.stderr)
checked = 'the modes against --help' if help_text else 'the modes not (no program given)'
print(f'check-docs: {links} links in {len(docs)} files, {commands} commands of the README, {checked}: '
      f'{len(faults)} faults', file=sys.stderr)
sys.exit(1 if faults else 0)
EOF
