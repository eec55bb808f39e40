# shellcheck shell=bash
# CM: the service account with passwordless sudo, history time stamps, the open-file limit.
useradd -m -d /home/quorvel -s /bin/bash quorvel
echo 'quorvel ALL=(ALL:ALL) NOPASSWD: ALL' >/etc/sudoers.d/quorvel
chmod 0440 /etc/sudoers.d/quorvel
printf '\n# shell history with time stamps\nexport HISTTIMEFORMAT="%%F %%T "\n' >>/etc/profile
printf '\n# the service account may open many files\nquorvel soft nofile 65535\nquorvel hard nofile 65535\n' \
  >>/etc/security/limits.conf
