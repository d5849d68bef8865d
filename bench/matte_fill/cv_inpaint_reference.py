"""OpenCV reference for the matte fill benchmark: cv.inpaint with INPAINT_TELEA on raw float32 planes.

Usage: cv_inpaint_reference.py FOLDER WIDTH HEIGHT PLANES
Reads FOLDER/field.f32 (PLANES x HEIGHT x WIDTH float32) and FOLDER/mask.u8 (HEIGHT x WIDTH, non-zero = fill),
writes FOLDER/cv_result.f32 and prints the inpainting time of all planes in milliseconds and the process's peak
memory in MB.
"""
import resource
import sys
import time

import cv2
import numpy as np


def main() -> None:
    folder, width, height, planes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    field = np.fromfile(f"{folder}/field.f32", dtype=np.float32).reshape(planes, height, width)
    mask = np.fromfile(f"{folder}/mask.u8", dtype=np.uint8).reshape(height, width)
    cv2.setNumThreads(1)
    start = time.perf_counter()
    result = np.stack([cv2.inpaint(field[p], mask, 5, cv2.INPAINT_TELEA) for p in range(planes)])
    elapsed = (time.perf_counter() - start) * 1000.0
    result.astype(np.float32).tofile(f"{folder}/cv_result.f32")
    print(f"{elapsed:.3f} {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0:.1f}")


if __name__ == "__main__":
    main()
