#!/bin/sh
# Start (or resume) training of one network in the background: training/run_background.sh NAME [ARGS...]
# Output goes to training/runs/RUN/train.out and the process id to training/runs/RUN/pid, where RUN is NAME
# or the --run given. With --ranks N it starts N processes that train the run together (see ranks.py); pid
# holds rank 0, which takes kill -TERM for all of them.
set -e
here=$(cd "$(dirname "$0")" && pwd)
name=$1
shift
cd "$here"
# The BLAS keeps its own thread pool, one thread per core unless told otherwise: give it the run's --threads,
# or several runs on one machine spin against each other's threads (most of the CPU went to the kernel).
threads=2
run=$name
nranks=1
prev=
for a in "$@"; do
  [ "$prev" = "--threads" ] && threads=$a
  [ "$prev" = "--run" ] && run=$a
  [ "$prev" = "--ranks" ] && nranks=$a
  prev=$a
done
mkdir -p "runs/$run"
# The ranks meet on a free loopback port.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# The pthread build of OpenBLAS (the system default) keeps its own worker threads, which spin in sched_yield
# between calls: with 2 threads per rank a third of AA's CPU time went to the kernel, and its steps took 6.5 s
# against 4.8 s with the OpenMP build, which shares torch's OpenMP pool and sleeps when idle (OMP_WAIT_POLICY).
omp_blas=/usr/lib/x86_64-linux-gnu/openblas-openmp
if [ -e "$omp_blas/libblas.so.3" ]; then
  export LD_LIBRARY_PATH="$omp_blas${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
fi
# Huge pages: the steps allocate and free large buffers; with 4 KB pages a third of the time went to the kernel.
start_rank() {
  GLIBC_TUNABLES=${GLIBC_TUNABLES:-glibc.malloc.hugetlb=1} OMP_WAIT_POLICY=PASSIVE \
    OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-$threads} \
    nohup nice -n 5 /usr/bin/python3 train.py "$name" "$@" --rank "$rank" --port "$port" \
    >> "runs/$run/train.out" 2>&1 &
}
: > "runs/$run/pids"
rank=$((nranks - 1))
while [ "$rank" -ge 0 ]; do
  start_rank "$@"
  echo $! >> "runs/$run/pids"
  rank=$((rank - 1))
done
echo $! > "runs/$run/pid"
echo "training $name in the background, pid $(cat "runs/$run/pid"), log runs/$run/log.csv"
