# shellcheck shell=bash
# The field lab (LAB_FIELD=1 at `lab.sh up`): the host's accounts as real clusters have them.
# Installed as /etc/lab/firstboot.d/70-field.sh, with the host's settings (lab/hosts/HOST/field.conf)
# as /etc/lab/field.conf, only when the knob is on; the lab without it has neither.
#
# - Every account that logs in (operator, root and LAB_FIELD_USERS) greets at every start of its
#   shell, also for `ssh host command`: "Welcome to HOST (field lab)" on standard output (without
#   its newline where LAB_FIELD_BANNER_NEWLINE=no) and "warning: field lab banner" on standard
#   error, first thing in the start-up file its shell reads before any interactive guard: bash
#   ~/.bashrc (Debian's bash reads it for a command from sshd), zsh ~/.zshenv, tcsh ~/.tcshrc,
#   fish ~/.config/fish/config.fish. dash reads no file for a command; its ~/.profile greets a
#   login shell only.
# - LAB_FIELD_USERS (lab.env): accounts named op_SHELL, SHELL their login shell, with the
#   operator's password, group users, sudo without a password.
# - LAB_FIELD_OPERATOR_LANG: the operator's LANG, exported by its ~/.bashrc.
# - LAB_FIELD_OPERATOR_SUDO=password: the operator's sudo asks for its password.
. /etc/lab/lab.env
. /etc/lab/field.conf

host=$(cat /etc/hostname)
greeting="Welcome to $host (field lab)"
warning="warning: field lab banner"
nl='\n'
[ "${LAB_FIELD_BANNER_NEWLINE:-yes}" != no ] || nl=

# The greeting in the language of a shell (its printf and echo)
banner_sh() {
  printf '# greeting (printed at every start of the shell)\n'
  printf "printf '%s%s'\n" "$greeting" "$nl"
  printf "echo '%s' >&2\n" "$warning"
}
banner_tcsh() {
  printf '# greeting (printed at every start of the shell)\n'
  printf "printf '%s%s'\n" "$greeting" "$nl"
  printf "echo '%s' > /dev/stderr\n" "$warning"
}

# FILE (in USER's home) gets the text of standard input in front of what it holds
prepend() { # USER FILE
  local user=$1 file=$2 old=
  [ ! -e "$file" ] || old=$(cat "$file")
  { cat; [ -z "$old" ] || printf '\n%s\n' "$old"; } >"$file.new"
  mv "$file.new" "$file"
  chown "$user:$(id -gn "$user")" "$file"
}

{
  banner_sh
  if [ -n "${LAB_FIELD_OPERATOR_LANG:-}" ]; then
    printf '\nexport LANG=%s\n' "$LAB_FIELD_OPERATOR_LANG"
  fi
} | prepend operator /home/operator/.bashrc
banner_sh | prepend root /root/.bashrc

for user in $LAB_FIELD_USERS; do
  shell=${user#op_}
  [ "$shell" != "$user" ] || { echo "field: $user: the accounts are named op_SHELL" >&2; exit 1; }
  path=$(command -v "$shell") || { echo "field: no shell $shell on this machine (scripts/setup.sh)" >&2; exit 1; }
  id "$user" >/dev/null 2>&1 || useradd -m -s "$path" -g users "$user"
  home=$(getent passwd "$user" | cut -d: -f6)
  case "$shell" in
  bash) banner_sh | prepend "$user" "$home/.bashrc" ;;
  dash | sh) banner_sh | prepend "$user" "$home/.profile" ;;
  zsh) banner_sh | prepend "$user" "$home/.zshenv" ;;
  tcsh | csh) banner_tcsh | prepend "$user" "$home/.tcshrc" ;;
  fish)
    install -d -o "$user" -g "$(id -gn "$user")" "$home/.config" "$home/.config/fish"
    banner_sh | prepend "$user" "$home/.config/fish/config.fish"
    ;;
  *) echo "field: no start-up file known for $shell" >&2; exit 1 ;;
  esac
  printf '%s:%s\n' "$user" "$LAB_OPERATOR_PASSWORD" | chpasswd
  echo "$user ALL=(ALL:ALL) NOPASSWD: ALL" >>/etc/sudoers.d/field
done
[ ! -e /etc/sudoers.d/field ] || chmod 0440 /etc/sudoers.d/field

if [ "${LAB_FIELD_OPERATOR_SUDO:-}" = password ]; then
  sed -i -e 's/^operator ALL=(ALL:ALL) NOPASSWD: ALL$/operator ALL=(ALL:ALL) ALL/' \
    -e 's/^# The SSH account of the lab: sudo without a password,/# The SSH account of the lab: sudo with its password,/' \
    /etc/sudoers.d/lab
  grep -qx 'operator ALL=(ALL:ALL) ALL' /etc/sudoers.d/lab
fi
visudo -c -q
