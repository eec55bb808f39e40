# shellcheck shell=bash
# Proxy: the service account without any sudo right; history time stamps.
useradd -m -d /home/quorvel -s /bin/bash quorvel
printf '\n# shell history with time stamps\nexport HISTTIMEFORMAT="%%F %%T "\n' >>/etc/profile
