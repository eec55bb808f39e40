# shellcheck shell=bash
# Accounts of every lab host: `operator` (the SSH account, passwordless sudo through
# /etc/sudoers.d/lab) and root, both with the passwords of lab/lab.env.
. /etc/lab/lab.env
id operator >/dev/null 2>&1 || useradd -m -s /bin/bash -N operator
printf 'operator:%s\nroot:%s\n' "$LAB_OPERATOR_PASSWORD" "$LAB_ROOT_PASSWORD" | chpasswd
