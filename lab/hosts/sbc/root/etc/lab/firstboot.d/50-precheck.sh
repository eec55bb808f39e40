# shellcheck shell=bash
# SBC: the service account may use sudo, but only with its password; the open-file limit.
useradd -m -d /home/quorvel -s /bin/bash quorvel
echo 'quorvel ALL=(ALL:ALL) ALL' >/etc/sudoers.d/quorvel
chmod 0440 /etc/sudoers.d/quorvel
printf '\n# the service account may open many files\nquorvel soft nofile 65535\nquorvel hard nofile 65535\n' \
  >>/etc/security/limits.conf
