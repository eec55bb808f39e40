# shellcheck shell=bash
# Accounts of every lab host: `operator` (the SSH account, passwordless sudo through
# /etc/sudoers.d/lab) and root, both with the passwords of lab/lab.env; `visitor`, another local
# user without a password (no login) and without sudo, for tests of what such a user can do to
# root's files (e.g. names planted in /tmp): `setpriv --reuid=visitor --regid=users --clear-groups`.
. /etc/lab/lab.env
id operator >/dev/null 2>&1 || useradd -m -s /bin/bash -N operator
id visitor >/dev/null 2>&1 || useradd -M -s /bin/bash -N visitor
printf 'operator:%s\nroot:%s\n' "$LAB_OPERATOR_PASSWORD" "$LAB_ROOT_PASSWORD" | chpasswd
