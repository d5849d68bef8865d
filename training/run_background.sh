#!/bin/sh
# Start (or resume) training of one network in the background: training/run_background.sh NAME [ARGS...]
# Output goes to training/runs/NAME/train.out; the process id to training/runs/NAME/pid.
set -e
here=$(cd "$(dirname "$0")" && pwd)
name=$1
shift
mkdir -p "$here/runs/$name"
cd "$here"
# Huge pages: the steps allocate and free large buffers; with 4 KB pages a third of the time went to the kernel.
GLIBC_TUNABLES=${GLIBC_TUNABLES:-glibc.malloc.hugetlb=1} OMP_WAIT_POLICY=PASSIVE \
  nohup nice -n 5 /usr/bin/python3 train.py "$name" "$@" >> "runs/$name/train.out" 2>&1 &
echo $! > "runs/$name/pid"
echo "training $name in the background, pid $(cat runs/$name/pid), log runs/$name/log.csv"
