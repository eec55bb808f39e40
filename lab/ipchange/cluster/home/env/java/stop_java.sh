#!/bin/bash
# DM Cluster (Java) of this server (the lab's stand-in)
exec /etc/lab/ipchange/svc stop java
