"""Start the scoring scripts with BLAS threads that share libtorch's OpenMP pool and sleep when idle.

Debian's default OpenBLAS is the pthread build, which starts one spinning thread per core beside torch's
own pool; on a machine shared with training runs that made a scoring pass several times slower. The
OpenMP build is put first on the library path and the process re-executes itself once, before torch loads.
"""
import os
import sys

OPENMP_BLAS = "/usr/lib/x86_64-linux-gnu/openblas-openmp"
MARKER = "VELLORAN_VALIDATION_BLAS"


def reexec(threads: int) -> None:
    if os.environ.get(MARKER) or "torch" in sys.modules:
        return
    env = dict(os.environ)
    env[MARKER] = "1"
    if os.path.isdir(OPENMP_BLAS):
        env["LD_LIBRARY_PATH"] = OPENMP_BLAS + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
    env.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    env.setdefault("OMP_NUM_THREADS", str(threads))
    env.setdefault("OPENBLAS_NUM_THREADS", str(threads))
    os.execve(sys.executable, [sys.executable] + sys.argv, env)
