"""Parameter-free full-resolution polish of a predicted flow field, run at the end of every flow `forward`.

The networks estimate flow on a 1/8 grid and convex-upsample it: each 8 x 8 block mixes its own 3 x 3
coarse neighbourhood with weights of its own, so the field steps at the block edges (on identical frames
an 8 px checkerboard where the truth is zero), surfaces visible in both frames keep errors of a fraction
of a pixel, and noise and compression between real frames are read as motion. Stages without weights
remove most of that, so the archives' parameter lists stay as they are:

1. `deblock`: a cross-bilateral filter guided by the first image. Within a surface it smooths the block
   edges away; across image edges, where motion boundaries are, it hardly mixes.
2. Coarse-to-fine (`levels` > 1, for the networks whose answer is more than a pixel off): the same
   Gauss-Newton steps on the pair averaged down 2x first, so that an error of a few pixels is inside the
   linearisation's reach before the full-resolution steps.
3. `propagate`: each point tries the flow of the points 8, 16 and 32 px away on either axis and takes it
   where that explains the pair clearly better. The 1/8 grid and the network's coarse levels carry one
   side's motion several pixels across a motion boundary, and a thin or small object can take its
   surroundings' motion altogether; the right flow is usually that of a neighbour a few blocks away.
4. `lucas_kanade`: Gauss-Newton steps of windowed brightness constancy at full resolution around the
   network's answer, each followed by a settle candidate, the window mean of the flow. A step or a settle is
   kept only where it lowers the windowed photometric error, so occlusions and motion boundaries, where the
   constraint is wrong, keep the network's flow; the damping keeps flat regions, where it is weak, from
   following the noise.
5. The still test: where zero flow matches at least as well as the polished flow, the flow is short, the
   window has the texture to tell them apart (or the flow is under a pixel) and the point is not taken as
   occluded, it is taken as still. Noise and compression are then not read as motion, and identical frames
   give zero flow wherever they have texture.
6. `fill_untrusted`: the points that still fail the trusted test (occluded, or the network's answer far
   off) take the mean flow of the trusted points around them that have their brightness, out to 8 px:
   the surface a point belongs to carries its motion better than the network's extrapolation across a
   motion boundary, and no photometric step can correct a point that matches nothing.
7. A light cross-bilateral pass again, over what the keep tests left of the block pattern.

All of it runs in float32 whatever the network ran in (the Gauss-Newton systems need its range).
"""
import math

import torch
import torch.nn.functional as F

def _run_sum(x: torch.Tensor, length: int, dim: int) -> torch.Tensor:
    """Sums of `length` consecutive entries along dim, `length` - 1 shorter there than x. Runs of 2, 4, ...
    entries, each the sum of two of the previous, and the window as a sum of such runs: 2 log2(length)
    passes over the map instead of length - 1. Every entry still adds only the window's own terms, so the sum
    is as accurate as the plain one."""
    if length == 1:
        return x.clone()
    runs = [x]
    size = 1
    while size * 2 <= length:
        m = x.shape[dim] - 2 * size + 1
        runs.append(runs[-1].narrow(dim, 0, m) + runs[-1].narrow(dim, size, m))
        size *= 2
    # The longest run is a temporary of this function, so the shorter ones are added to it in place: fresh
    # maps of the frame's size cost more than the additions (the allocator hands them out as new pages).
    out = runs[-1].narrow(dim, 0, x.shape[dim] - length + 1)
    start = size
    for i in range(len(runs) - 2, -1, -1):
        if length & (1 << i):
            out.add_(runs[i].narrow(dim, start, out.shape[dim]))
            start += 1 << i
    return out


def _window_sum(x: torch.Tensor, radius: int) -> torch.Tensor:
    """Sum over the (2 radius + 1)^2 window, zeros outside; separable runs of shifted adds (faster on the CPU
    than pooling, which also recounts every window)."""
    p = F.pad(x, [radius, radius, radius, radius])
    # Contiguous, as the plain sum was (a copy only for a batch of several frames).
    return _run_sum(_run_sum(p, 2 * radius + 1, 3), 2 * radius + 1, 2).contiguous()


def _window_sum_cumulative(x: torch.Tensor, radius: int) -> torch.Tensor:
    """`_window_sum` from running sums along the rows and then the columns: five passes over the map instead
    of 4 radius + 2. The running sums of a row or a column of small non-negative terms stay accurate to float
    rounding of the window's own sum, which is all the candidate tests of `propagate` need."""
    h, w = x.shape[2], x.shape[3]
    c = F.pad(x, [radius + 1, radius, 0, 0]).cumsum(3)
    rows = c[:, :, :, 2 * radius + 1:2 * radius + 1 + w] - c[:, :, :, 0:w]
    c = F.pad(rows, [0, 0, radius + 1, radius]).cumsum(2)
    return c[:, :, 2 * radius + 1:2 * radius + 1 + h, :] - c[:, :, 0:h, :]


def _box(x: torch.Tensor, radius: int, count: torch.Tensor) -> torch.Tensor:
    """Mean over the window, clipped at the frame's borders; count is `_window_count` of the same frame.
    Channel by channel: a one-channel map stays in the cache through the 4 radius + 2 passes of the sum,
    several at once do not (three times faster for five channels at 1472 x 1088)."""
    if x.shape[1] == 1:
        return _window_sum(x, radius).div_(count)
    out = torch.empty_like(x, memory_format=torch.contiguous_format)
    for i in range(x.shape[1]):
        out[:, i:i + 1] = _window_sum(x[:, i:i + 1], radius)
    return out.div_(count)


def _window_count(height: int, width: int, radius: int, like: torch.Tensor) -> torch.Tensor:
    """How many pixels of the frame each window covers, [1, 1, H, W]: the same for every map of a frame, so
    it is built once per polish, not once per window mean."""
    return _window_sum(torch.ones(1, 1, height, width, device=like.device, dtype=like.dtype), radius)


def _differences(img: torch.Tensor):
    """Twice the central-difference gradients, one-sided at the borders: the halving is left to the callers,
    which fold it into a scale of their own (exactly, a power of two)."""
    p = F.pad(img, [1, 1, 1, 1], mode="replicate")
    return p[:, :, 1:-1, 2:] - p[:, :, 1:-1, :-2], p[:, :, 2:, 1:-1] - p[:, :, :-2, 1:-1]


def _warp(img: torch.Tensor, flow: torch.Tensor):
    """img sampled at x + flow(x) (bilinear, border values outside) and where that lies inside the frame."""
    n, _, h, w = img.shape
    x = flow[:, 0] + torch.arange(w, device=img.device, dtype=img.dtype).view(1, 1, w)
    y = flow[:, 1] + torch.arange(h, device=img.device, dtype=img.dtype).view(1, h, 1)
    # The sampler's coordinates, -1 and 1 at the frame's outer edges, written straight into the grid.
    grid = torch.empty(n, h, w, 2, device=img.device, dtype=img.dtype)
    torch.add(x, 0.5, out=grid[:, :, :, 0])
    torch.add(y, 0.5, out=grid[:, :, :, 1])
    grid.mul_(torch.tensor([2.0 / w, 2.0 / h], device=img.device, dtype=img.dtype)).sub_(1.0)
    out = F.grid_sample(img, grid, mode="bilinear", padding_mode="border", align_corners=False)
    # Inside where clamping to the frame changes nothing (NaN compares unequal, as in a range test).
    inside = (x.clamp(0, w - 1) == x) & (y.clamp(0, h - 1) == y)
    return out, inside.unsqueeze(1)


def _channel_sum(x: torch.Tensor) -> torch.Tensor:
    """Sum over the channels, [N, 1, H, W]; a one-channel map (the grey guide) is its own sum."""
    return x if x.shape[1] == 1 else x.sum(1, keepdim=True)


def deblock(image: torch.Tensor, flow: torch.Tensor, radius: int = 3, sigma_space: float = 2.0,
            sigma_colour: float = 0.1) -> torch.Tensor:
    """Cross-bilateral filter of flow [N, 2, H, W] guided by image [N, C, H, W] (values in the network's 0..1;
    a grey guide costs a third of a colour one)."""
    n, _, h, w = flow.shape
    guide = F.pad(image, [radius, radius, radius, radius], mode="replicate")
    # The flow with a plane of ones, so that one multiply-add per tap brings both the weighted flow and the
    # weights' sum up to date.
    padded = F.pad(torch.cat([flow, torch.ones_like(flow[:, :1])], 1), [radius, radius, radius, radius],
                   mode="replicate")
    out = torch.empty_like(flow)
    inv_colour = -0.5 / (sigma_colour * sigma_colour)
    # In bands of rows, so that a band's maps stay in the cache through the taps, yet large: with OpenMP's
    # passive wait every operation wakes the other threads, which costs more than the arithmetic of a small
    # band (at 1464 x 1080 on 2 threads, 256 rows were fastest both waiting passively and spinning).
    band = 256
    for y0 in range(0, h, band):
        y1 = min(h, y0 + band)
        # The centre tap weighs 1.
        acc = padded[:, :, radius + y0:radius + y1, radius:radius + w].clone()
        # Taps d and -d share their weights: the colour difference from p to p + d is the one from p + d back
        # to p. So each weight map E(q) = weight of (q, q + d) is built once, over the band's points and the
        # same points moved by -d, and read twice; half the offsets, those after the centre, build one.
        for dy in range(0, radius + 1):
            for dx in range(-radius, radius + 1):
                if dy == 0 and dx <= 0:
                    continue
                log_spatial = -0.5 * float(dx * dx + dy * dy) / (sigma_space * sigma_space)
                # E over rows y0 - dy .. y1 and the columns of both p and p - d (padded coordinates).
                x0 = radius + min(0, -dx)
                x1 = radius + max(w, w - dx)
                q = guide[:, :, radius + y0 - dy:radius + y1, x0:x1]
                diff = guide[:, :, radius + y0:radius + y1 + dy, x0 + dx:x1 + dx] - q
                if image.shape[1] == 1:
                    weight = torch.addcmul(torch.full([1, 1, 1, 1], log_spatial, dtype=diff.dtype,
                                                      device=diff.device), diff, diff, value=inv_colour)
                else:
                    weight = diff.mul_(diff).sum(1, keepdim=True).mul_(inv_colour).add_(log_spatial)
                weight.exp_()
                # p itself at row dy, column -x0 + radius of E; p - d at row 0, column radius - dx - x0.
                acc.addcmul_(weight[:, :, dy:dy + y1 - y0, radius - x0:radius - x0 + w],
                             padded[:, :, radius + y0 + dy:radius + y1 + dy, radius + dx:radius + dx + w])
                acc.addcmul_(weight[:, :, 0:y1 - y0, radius - dx - x0:radius - dx - x0 + w],
                             padded[:, :, radius + y0 - dy:radius + y1 - dy, radius - dx:radius - dx + w])
        out[:, :, y0:y1] = acc[:, 0:2] / acc[:, 2:3]
    return out


def _shift_distance(flow: torch.Tensor, dx: int, dy: int) -> torch.Tensor:
    """|flow(x + dx, y + dy) - flow(x, y)| summed over both components, [N, H, W], the edges replicated; one of
    dx, dy is 0 and |dx|, |dy| are smaller than the frame. Straight from the field's slices: the moved field
    itself is never built."""
    h, w = flow.shape[2], flow.shape[3]
    out = torch.empty_like(flow, memory_format=torch.contiguous_format)
    if dx > 0:
        torch.sub(flow[:, :, :, dx:], flow[:, :, :, :w - dx], out=out[:, :, :, :w - dx])
        torch.sub(flow[:, :, :, w - 1:], flow[:, :, :, w - dx:], out=out[:, :, :, w - dx:])
    elif dx < 0:
        torch.sub(flow[:, :, :, :w + dx], flow[:, :, :, -dx:], out=out[:, :, :, -dx:])
        torch.sub(flow[:, :, :, :1], flow[:, :, :, :-dx], out=out[:, :, :, :-dx])
    elif dy > 0:
        torch.sub(flow[:, :, dy:], flow[:, :, :h - dy], out=out[:, :, :h - dy])
        torch.sub(flow[:, :, h - 1:], flow[:, :, h - dy:], out=out[:, :, h - dy:])
    elif dy < 0:
        torch.sub(flow[:, :, :h + dy], flow[:, :, -dy:], out=out[:, :, -dy:])
        torch.sub(flow[:, :, :1], flow[:, :, :-dy], out=out[:, :, :-dy])
    else:
        out.zero_()
    return out.abs_().sum(1)


def _shifted_index(index: torch.Tensor, h: int, w: int, dx: int, dy: int) -> torch.Tensor:
    """The flat [N, H, W] index each point of index reads from at (x + dx, y + dy), clamped to the frame as
    `_shift_distance` replicates the edges."""
    if dx != 0:
        column = torch.remainder(index, w)
        return index + ((column + dx).clamp(0, w - 1) - column)
    row = torch.remainder(torch.div(index, w, rounding_mode="floor"), h)
    return index + ((row + dy).clamp(0, h - 1) - row) * w


def propagate(image1: torch.Tensor, image2: torch.Tensor, flow: torch.Tensor, count: torch.Tensor,
              limit: torch.Tensor, spread_from: int = 8, spread_to: int = 32, radius: int = 3,
              differs: float = 1.0, margin: float = 0.8) -> torch.Tensor:
    """Flow [N, 2, H, W] from one-channel image1 to image2 (a new field): every point tries the flow found
    spread_from, twice that, ... up to spread_to px away, left, right, up and down in turn, and takes it where
    the window's photometric error falls below `margin` times its own and below `limit`, the trusted test of
    `lucas_kanade` (so that an occluded point does not take whichever motion happens to match); count is
    `_window_count` for `radius`. Both come from `lucas_kanade`, which runs this first. Each candidate is tried on the field the previous
    ones left, so a right answer travels further than the offsets. Only points whose candidate differs from
    their own flow by more than `differs` px (both components' sum) try it, and only they are resampled:
    within a surface the neighbours' flow is nearly the point's own, and the Gauss-Newton steps after this
    settle such points better. The margin keeps a candidate from winning on noise, which would make the
    forward and backward fields disagree."""
    flow = flow.clone(memory_format=torch.contiguous_format)
    n, _, h, w = flow.shape
    limit = limit.reshape(-1)
    warped, _ = _warp(image2, flow)
    squared = (warped - image1) ** 2
    energy = _box(squared, radius, count).view(-1)
    squared = squared.view(-1)
    xs = torch.arange(w, device=flow.device, dtype=flow.dtype).view(1, 1, w).expand(n, h, w).reshape(-1)
    ys = torch.arange(h, device=flow.device, dtype=flow.dtype).view(1, h, 1).expand(n, h, w).reshape(-1)
    # Flat index of a point's horizontal flow component in [N, 2, H, W]; the vertical one is h * w further.
    pixel = torch.arange(n * h * w, device=flow.device)
    u_at = pixel + torch.div(pixel, h * w, rounding_mode="floor") * (h * w)
    directions = [(1, 0), (-1, 0), (0, 1), (0, -1)]
    k = spread_from
    while k > 0 and k <= spread_to:
        for ux, uy in directions:
            if k * abs(ux) >= w or k * abs(uy) >= h:
                continue
            index = (_shift_distance(flow, ux * k, uy * k) > differs).view(-1).nonzero().squeeze(1)
            if index.numel() == 0:
                continue
            # The candidate only where it is tried, read from the field where it comes from.
            flat = flow.view(-1)
            u_index = u_at.index_select(0, index)
            u_source = u_at.index_select(0, _shifted_index(index, h, w, ux * k, uy * k))
            cu = flat.index_select(0, u_source)
            cv = flat.index_select(0, u_source + h * w)
            x = xs.index_select(0, index) + cu
            y = ys.index_select(0, index) + cv
            # The points that try the candidate, as one row of a sampling grid (`_warp`'s coordinates), each
            # in its own image of the batch.
            grid = torch.stack([2.0 * (x + 0.5) / w - 1.0, 2.0 * (y + 0.5) / h - 1.0], -1)
            if n == 1:
                sampled = F.grid_sample(image2, grid.view(1, 1, -1, 2), mode="bilinear", padding_mode="border",
                                        align_corners=False).view(-1)
            else:
                sampled = torch.empty_like(x)
                plane = torch.div(index, h * w, rounding_mode="floor")
                for b in range(n):
                    mine = (plane == b).nonzero().squeeze(1)
                    if mine.numel() > 0:
                        sampled[mine] = F.grid_sample(image2[b:b + 1], grid[mine].view(1, 1, -1, 2),
                                                      mode="bilinear", padding_mode="border",
                                                      align_corners=False).view(-1)
            squared_c = (sampled - image1.view(-1).index_select(0, index)) ** 2
            energy_0 = energy.index_select(0, index)
            # The window error with these points moved, summed afresh: `energy` is only brought up to date where
            # a candidate was kept, so it may lag behind its neighbours' changes.
            moved = squared.clone()
            moved.index_copy_(0, index, squared_c)
            energy_c = _window_sum_cumulative(moved.view(n, 1, h, w), radius).view(-1).index_select(0, index) / \
                count.view(-1).index_select(0, torch.remainder(index, h * w))
            keep = (x >= 0) & (x <= w - 1) & (y >= 0) & (y <= h - 1) & (energy_c < margin * energy_0) & \
                (energy_c < limit.index_select(0, index))
            chosen = keep.nonzero().squeeze(1)
            if chosen.numel() == 0:
                continue
            kept = index.index_select(0, chosen)
            u_kept = u_index.index_select(0, chosen)
            flow.view(-1).index_copy_(0, u_kept, cu.index_select(0, chosen))
            flow.view(-1).index_copy_(0, u_kept + h * w, cv.index_select(0, chosen))
            squared.index_copy_(0, kept, squared_c.index_select(0, chosen))
            energy.index_copy_(0, kept, energy_c.index_select(0, chosen))
        k *= 2
    return flow


def fill_untrusted(image: torch.Tensor, flow: torch.Tensor, trusted: torch.Tensor, step: int = 2, taps: int = 4,
                   sigma_colour: float = 0.05, min_weight: float = 1e-3, solid: bool = True) -> torch.Tensor:
    """Flow [N, 2, H, W] where every point that fails the trusted test (trusted [N, 1, H, W], bool) takes the
    cross-bilateral mean of the trusted flow around it, guided by the one-channel image: (2 taps + 1)^2 taps
    `step` px apart, the guide's edges replicated, nothing read from outside the frame. Such points are
    occluded or the network's answer is far off, and the Gauss-Newton steps left them alone; the trusted
    points of the same surface, told apart by their brightness, carry its motion better than the network's
    extrapolation. With `solid` a source must have its whole 3 x 3 neighbourhood trusted: inside an occlusion
    a point can pass the test by chance, and its flow is then whatever happened to match. Only the untrusted
    points are read and written (a few percent of a real frame), and nothing of the frame's size is built
    but the source mask. Points without trusted neighbours of their brightness keep their flow."""
    n, _, h, w = flow.shape
    index = torch.logical_not(trusted).view(-1).nonzero().squeeze(1)
    if index.numel() == 0:
        return flow
    source = trusted.to(flow.dtype)
    if solid:
        # No untrusted point in the 3 x 3 window (outside the frame counts as none): the trusted points
        # eroded. Sums of zeros and ones are exact.
        source = source * (_window_sum(1.0 - source, 1) == 0.0).to(flow.dtype)
    r = step * taps
    source = source.reshape(-1)
    guide = image.reshape(-1)
    flow_u = flow[:, 0].reshape(-1)
    flow_v = flow[:, 1].reshape(-1)
    plane = torch.div(index, h * w, rounding_mode="floor")
    rest = index - plane * (h * w)
    y = torch.div(rest, w, rounding_mode="floor")
    x = rest - y * w
    centre = guide.index_select(0, index)
    acc_u = torch.zeros_like(centre)
    acc_v = torch.zeros_like(centre)
    norm = torch.zeros_like(centre)
    inv_colour = -0.5 / (sigma_colour * sigma_colour)
    sigma_space = float(r) / 2.0
    for dy in range(-r, r + 1, step):
        yq = y + dy
        row = plane * (h * w) + yq.clamp(0, h - 1) * w
        row_inside = (yq >= 0) & (yq < h)
        for dx in range(-r, r + 1, step):
            spatial = math.exp(-0.5 * float(dx * dx + dy * dy) / (sigma_space * sigma_space))
            xq = x + dx
            at = row + xq.clamp(0, w - 1)
            d = guide.index_select(0, at) - centre
            known = source.index_select(0, at) * (row_inside & (xq >= 0) & (xq < w)).to(flow.dtype)
            weight = (d * d * inv_colour).exp() * spatial * known
            acc_u += weight * flow_u.index_select(0, at)
            acc_v += weight * flow_v.index_select(0, at)
            norm += weight
    use = (norm > min_weight).nonzero().squeeze(1)
    if use.numel() == 0:
        return flow
    norm = norm.index_select(0, use).clamp_min(1e-12)
    u_at = (plane * (2 * h * w) + rest).index_select(0, use)
    out = flow.clone(memory_format=torch.contiguous_format)
    flat = out.view(-1)
    flat.index_copy_(0, u_at, acc_u.index_select(0, use) / norm)
    flat.index_copy_(0, u_at + h * w, acc_v.index_select(0, use) / norm)
    return out


def lucas_kanade(image1: torch.Tensor, image2: torch.Tensor, flow: torch.Tensor, steps: int = 3, radius: int = 3,
                 damping: float = 1e-5, max_step: float = 0.5, reach: float = 1.0, noise: float = 0.01,
                 settle_radius: int = 3, settle_every: bool = True, still_limit: float = 4.0,
                 flat_limit: float = 1.0, spread_from: int = 0, spread_to: int = 32, differs: float = 1.0,
                 margin: float = 0.8, fill_step: int = 0) -> torch.Tensor:
    """Gauss-Newton steps on flow [N, 2, H, W] from image1 to image2 ([N, C, H, W]); damping is added to the
    structure tensor's diagonal per channel (squared image units per pixel^2). Where the network's flow
    leaves more residual than a misalignment of reach px (plus noise, RMS per channel) explains
    given the local gradients, the point is taken as occluded and left alone: a descent there only finds
    whichever unrelated texture matches best. settle_radius 0 leaves out the settle candidates, settle_every
    False tries one only after the last step (a third of the cost of the steps, nearly as good). The still
    test only replaces flows shorter than still_limit px (0: no still test), and where the window is too flat
    to tell zero from the flow, only flows shorter than flat_limit px: there zero matches as well as any
    motion, and a flat wall or sky under a pan would come out as patches of zero. spread_from > 0 first runs
    `propagate` on the flow, with this function's window count and trusted test; fill_step > 0 ends with
    `fill_untrusted` (taps that far apart) on the points that still fail the trusted test."""
    damp = damping * float(image1.shape[1])
    count = _window_count(image1.shape[2], image1.shape[3], radius, image1)
    settle_count = _window_count(image1.shape[2], image1.shape[3], settle_radius, image1)
    d1x, d1y = _differences(image1)
    gradient_energy = _box(_channel_sum(torch.addcmul(d1x * d1x, d1y, d1y).mul_(0.25)), radius, count)
    limit = reach * reach * gradient_energy + noise * noise * float(image1.shape[1])
    if spread_from > 0:
        flow = propagate(image1, image2, flow, count, limit, spread_from, spread_to, radius, differs, margin)
    warped, inside = _warp(image2, flow)
    residual = warped - image1
    energy = _box(_channel_sum(residual * residual), radius, count)
    trusted = energy < limit
    # A kept step or settle lands inside the frame, so `inside` needs no update.
    movable = inside & trusted
    n, h, w = flow.shape[0], flow.shape[2], flow.shape[3]
    for i in range(steps):
        d2x, d2y = _differences(warped)
        # The mean of both frames' gradients: a quarter of the summed differences.
        gx = torch.add(d1x, d2x).mul_(0.25)
        gy = torch.add(d1y, d2y).mul_(0.25)
        # The five window sums of the 2 x 2 systems, each product written into its own plane.
        products = torch.empty(n, 5, h, w, device=flow.device, dtype=flow.dtype)
        factors = [(gx, gx), (gx, gy), (gy, gy), (gx, residual), (gy, residual)]
        for k in range(5):
            p, q = factors[k]
            if p.shape[1] == 1:
                torch.mul(p, q, out=products[:, k:k + 1])
            else:
                products[:, k:k + 1] = (p * q).sum(1, keepdim=True)
        sums = _box(products, radius, count)
        a = sums[:, 0:1] + damp
        b = sums[:, 1:2]
        c = sums[:, 2:3] + damp
        bx = sums[:, 3:4]
        by = sums[:, 4:5]
        det = torch.addcmul(a * c, b, b, value=-1.0)
        # The solve, -(c bx - b by) / det and -(a by - b bx) / det, written plane by plane and then added to the
        # flow in place: the candidate.
        candidate = torch.empty_like(flow, memory_format=torch.contiguous_format)
        torch.mul(b, by, out=candidate[:, 0:1]).addcmul_(c, bx, value=-1.0)
        torch.mul(b, bx, out=candidate[:, 1:2]).addcmul_(a, by, value=-1.0)
        candidate.div_(det).clamp_(-max_step, max_step).add_(flow)
        warped_c, inside_c = _warp(image2, candidate)
        residual_c = warped_c - image1
        energy_c = _box(_channel_sum(residual_c * residual_c), radius, count)
        keep = (energy_c < energy) & inside_c & movable
        flow = torch.where(keep, candidate, flow)
        warped = torch.where(keep, warped_c, warped)
        residual = torch.where(keep, residual_c, residual)
        energy = torch.where(keep, energy_c, energy)
        if settle_radius > 0 and (settle_every or i + 1 == steps):
            # The window mean of the flow: where a step chased noise or left the block pattern, the mean of the
            # neighbourhood often matches better; where the flow really varies, it matches worse and is not
            # taken. No trusted test: the mean only ever replaces the flow where it explains the pair better.
            mean = _box(flow, settle_radius, settle_count)
            warped_m, inside_m = _warp(image2, mean)
            residual_m = warped_m - image1
            energy_m = _box(_channel_sum(residual_m * residual_m), radius, count)
            keep = (energy_m < energy) & inside_m
            flow = torch.where(keep, mean, flow)
            energy = torch.where(keep, energy_m, energy)
            if i + 1 < steps:
                # The state the next step starts from; after the last step only the energy is still read.
                warped = torch.where(keep, warped_m, warped)
                residual = torch.where(keep, residual_m, residual)
    if still_limit > 0:
        # Zero flow wins ties: on identical frames and between frames that differ only by noise, a flow
        # that matches no better than standing still is noise read as motion. Not where the point is taken as
        # occluded: there nothing matches, and zero would win by chance.
        difference = image2 - image1
        energy_0 = _box(_channel_sum(difference * difference), radius, count)
        length2 = (flow * flow).sum(1, keepdim=True)
        # Decisive: a misalignment by the flow would raise the windowed error by more than the noise does.
        decisive = (gradient_energy * length2 > noise * noise * float(image1.shape[1])) | \
            (length2 < flat_limit * flat_limit)
        still = (energy_0 <= energy) & (length2 < still_limit * still_limit) & decisive & trusted
        flow = torch.where(still, torch.zeros_like(flow), flow)
    if fill_step > 0:
        # Trusted as the steps and settles left it (a still point matched at least as well, so it stays
        # trusted).
        flow = fill_untrusted(image1, flow, energy < limit, fill_step)
    return flow


def polish(image1: torch.Tensor, image2: torch.Tensor, flow: torch.Tensor, levels: int = 1,
           steps: int = 3, coarse_steps: int = 2, deblock_radius: int = 3, settle_every: bool = True,
           spread_from: int = 8, spread_to: int = 32, differs: float = 1.0, margin: float = 0.8,
           fill_step: int = 2) -> torch.Tensor:
    """All stages on a network's full-resolution flow; images as the network received them. levels: 1 for
    the full-resolution steps only, 2 to run coarse_steps on the pair averaged down 2x first (each further
    level halves again); steps: the full-resolution Gauss-Newton steps; deblock_radius: the first
    cross-bilateral pass's reach (px); settle_every: a settle candidate after every step, else after the last;
    spread_from, spread_to, differs, margin: the nearest and farthest neighbours whose flow `propagate` tries
    (spread_from 0: none), and its tests; fill_step: the tap spacing of `fill_untrusted` (0: no fill).

    All stages run on the grey mean of the colour channels: on the selection scenes the colour planes gave the
    same end-point error to 0.002 px at about three times the cost."""
    dtype = flow.dtype
    grey1 = image1.float().mean(1, keepdim=True)
    grey2 = image2.float().mean(1, keepdim=True)
    out = deblock(grey1, flow.float(), deblock_radius, 2.0 * float(deblock_radius) / 3.0)
    h, w = out.shape[2], out.shape[3]
    for level in range(levels - 1, 0, -1):
        k = 1 << level
        coarse = F.avg_pool2d(out, k) / float(k)
        refined = lucas_kanade(F.avg_pool2d(grey1, k), F.avg_pool2d(grey2, k), coarse, coarse_steps,
                               settle_radius=0, still_limit=0.0)
        # Only the correction is carried up, so the full-resolution detail of the flow survives.
        out = out + F.interpolate(refined - coarse, size=[h, w], mode="bilinear", align_corners=False) * float(k)
    out = lucas_kanade(grey1, grey2, out, steps, settle_every=settle_every, spread_from=spread_from,
                       spread_to=spread_to, differs=differs, margin=margin, fill_step=fill_step)
    out = deblock(grey1, out, 2, 4.0 / 3.0, 0.05)
    return out.to(dtype)
