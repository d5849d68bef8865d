"""What the flow node feeds its networks, in Python: the same exposure, gamma and working colour space as the
node's preprocessing, and the sRGB decoding that turns 8-bit photographs into the linear light a plate holds.

Training, selection and evaluation all pass images through `node_input`, so the networks learn on what a
linear plate becomes with the node's default knobs (exposure 1, gamma 1, working colour space
"logarithmic"). Works on numpy arrays and on torch tensors alike; the constants are the node's, in double
precision.
"""
import numpy as np

LOGARITHMIC, SRGB, RAW = 0, 1, 2
DEFAULT_EXPOSURE = 1.0
DEFAULT_GAMMA = 1.0
DEFAULT_COLORSPACE = LOGARITHMIC


def _ops(x):
    """(where, log10, abs, sign) for numpy arrays or torch tensors."""
    if isinstance(x, np.ndarray):
        return np.where, np.log10, np.abs, np.sign
    import torch

    return torch.where, torch.log10, torch.abs, torch.sign


def srgb_to_linear(x):
    """IEC 61966-2-1 decoding of display values in 0..1 (what an 8-bit photograph holds) to linear light."""
    where, _, abs_, _ = _ops(x)
    # abs() keeps the unused branch finite on negative values.
    return where(x <= 0.04045, x / 12.92, ((abs_(x) + 0.055) / 1.055) ** 2.4)


def linear_to_srgb(x):
    where, _, abs_, _ = _ops(x)
    return where(x < 0.0031308, 12.92 * x, 1.055 * abs_(x) ** 0.4166666666666667 - 0.055)


def exposure_gamma(x, exposure: float = DEFAULT_EXPOSURE, gamma: float = DEFAULT_GAMMA):
    if not gamma > 0.0:
        raise ValueError(f"pre gamma must be a positive number, got {gamma}")
    if exposure != 1.0:
        x = x * exposure
    if gamma != 1.0:
        _, _, abs_, sign = _ops(x)
        x = sign(x) * abs_(x) ** (1.0 / gamma)
    return x


def working_colorspace(x, colorspace: int = DEFAULT_COLORSPACE):
    """Both branches are evaluated everywhere and one is picked, as the node does; out-of-domain values (negative
    or very large) pass through the linear branch, never clipped."""
    where, log10, abs_, _ = _ops(x)
    if colorspace == LOGARITHMIC:
        # abs() keeps log10 finite on the values the other branch takes; it changes none that this branch keeps.
        return where(x > 0.010591, 0.24719 * log10(abs_(5.555556 * x + 0.052272)) + 0.385537,
                     5.367655 * x + 0.092809)
    if colorspace == SRGB:
        return where(x < 0.0031308, 12.92 * x, 1.055 * abs_(x) ** 0.4166666666666667 - 0.055)
    return x


def node_input(linear, exposure: float = DEFAULT_EXPOSURE, gamma: float = DEFAULT_GAMMA,
               colorspace: int = DEFAULT_COLORSPACE):
    """A linear image as the network sees it after the node's preprocessing (default knobs unless given)."""
    return working_colorspace(exposure_gamma(linear, exposure, gamma), colorspace)


def node_input_from_display(display):
    """An sRGB-encoded image in 0..1 (a photograph, or a pair rendered from photographs) as the network sees it
    when the plate is that image in linear light and the node runs with default knobs."""
    return node_input(srgb_to_linear(display))
