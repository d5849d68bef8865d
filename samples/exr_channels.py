"""Channels of an image file by their compositing-host names, from every part of a multi-part EXR.

A part with its own name labels its bare channels with it ("forward" + "u" = "forward.u"); R, G, B, A
are rgba.red, rgba.green, rgba.blue, rgba.alpha, as velloran-render names them. Arrays are float32, rows
top-down over the file's display window, zero outside a part's data window.
"""
import numpy as np
import OpenImageIO as oiio

HOST_NAMES = {"R": "rgba.red", "G": "rgba.green", "B": "rgba.blue", "A": "rgba.alpha", "Z": "depth.Z"}


class ChannelError(RuntimeError):
    pass


def host_name(part: str, channel: str, several_parts: bool) -> str:
    if "." in channel:
        return channel
    if part and several_parts and part != "rgba":
        return part + "." + channel
    return HOST_NAMES.get(channel, "other." + channel)


def read_channels(path: str, wanted=None) -> dict:
    """{host name: [H, W] float32} for the channels named in `wanted` (all when None); raises
    ChannelError naming the channels the file has when one is missing."""
    image = oiio.ImageInput.open(path)
    if image is None:
        raise ChannelError("cannot open %s: %s" % (path, oiio.geterror()))
    try:
        specs = []
        while image.seek_subimage(len(specs), 0):
            specs.append(image.spec())
        channels = {}
        for index, spec in enumerate(specs):
            image.seek_subimage(index, 0)
            pixels = image.read_image(index, 0, 0, spec.nchannels, "float")
            if pixels is None:
                raise ChannelError("cannot read part %d of %s: %s" % (index, path, image.geterror()))
            pixels = np.asarray(pixels, np.float32).reshape(spec.height, spec.width, spec.nchannels)
            part = spec.getattribute("name") or ""
            x0, y0 = spec.x - spec.full_x, spec.y - spec.full_y
            for c, name in enumerate(spec.channelnames):
                key = host_name(part, name, len(specs) > 1)
                if key in channels or (wanted is not None and key not in wanted):
                    continue
                plane = np.zeros((spec.full_height, spec.full_width), np.float32)
                ys = slice(max(0, y0), min(spec.full_height, y0 + spec.height))
                xs = slice(max(0, x0), min(spec.full_width, x0 + spec.width))
                plane[ys, xs] = pixels[ys.start - y0:ys.stop - y0, xs.start - x0:xs.stop - x0, c]
                channels[key] = plane
        if wanted is not None:
            missing = [w for w in wanted if w not in channels]
            if missing:
                everything = []
                for index, spec in enumerate(specs):
                    part = spec.getattribute("name") or ""
                    everything += [host_name(part, n, len(specs) > 1) for n in spec.channelnames]
                raise ChannelError("%s has no channel %s (it has: %s)" %
                                   (path, ", ".join(missing), ", ".join(everything)))
        return channels
    finally:
        image.close()
