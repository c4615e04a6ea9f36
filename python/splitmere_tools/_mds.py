"""Classical multidimensional scaling of a distance matrix, with landmarks for large ones."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

__all__ = ["Embedding", "classical_mds"]


@dataclass
class Embedding:
    coords: np.ndarray  # (n, dims)
    landmarks: np.ndarray  # indices of the points the embedding was computed from
    eigenvalues: np.ndarray  # the top `dims` eigenvalues of the landmarks' centred matrix
    # Each axis's eigenvalue as a fraction of the sum of the positive eigenvalues (as
    # scikit-bio's pcoa), estimated from 500 even points above 500 (see _positive_sum).
    explained: np.ndarray

    @property
    def shares_estimated(self) -> bool:
        """The axis shares come from an even subsample (see _positive_sum)."""
        return len(self.landmarks) > EXACT_SHARES

    @property
    def subsampled(self) -> bool:
        return len(self.landmarks) < len(self.coords)


def _even_indices(n: int, m: int) -> np.ndarray:
    return np.unique(np.linspace(0, n - 1, m).round().astype(np.int64))


def _top_eigen(b: np.ndarray, k: int) -> tuple[np.ndarray, np.ndarray]:
    """The k largest eigenvalues of the symmetric matrix b, descending, with eigenvectors.

    Small matrices go to a full decomposition. Larger ones use subspace iteration with a few
    spare vectors and a Rayleigh-Ritz step: a full decomposition of a 2,000-point matrix costs
    seconds to tens of seconds on a busy 2-core machine, while the iteration needs only
    matrix-times-thin-block products. The start block is seeded, so pictures are reproducible.
    """
    m = b.shape[0]
    if m <= 500:
        values, vectors = np.linalg.eigh(b)
        order = np.argsort(values)[::-1][:k]
        return values[order], vectors[:, order]
    p = min(m, k + 10)
    q, _ = np.linalg.qr(np.random.default_rng(20240531).standard_normal((m, p)))
    for _ in range(500):
        z = b @ q
        t = q.T @ z
        w, s = np.linalg.eigh((t + t.T) * 0.5)
        order = np.argsort(w)[::-1][:k]
        w, s = w[order], s[:, order]
        v = q @ s
        resid = np.linalg.norm(z @ s - v * w, axis=0)
        if np.all(resid <= 1e-9 * max(abs(w[0]), 1e-300)):
            break
        q, _ = np.linalg.qr(z)
    return w, v


# Above this many points the positive eigenvalues' sum is estimated from an even subsample: a
# full decomposition of 2,000 points took 26 s on the loaded 2-core machine, one of 500 under 1 s.
EXACT_SHARES = 500


def _positive_sum(centred: np.ndarray) -> float:
    """The sum of the positive eigenvalues of a double-centred matrix of m points (scikit-bio's
    pcoa takes axis shares of it: the trace would subtract the negative ones, which a
    non-Euclidean distance gives, and overstate every axis). Above EXACT_SHARES points it is
    estimated from an even subsample, re-centred and scaled by m / m_sub: the eigenvalues of a
    centred matrix grow with the number of points, their shares do not."""
    m = centred.shape[0]
    if m <= EXACT_SHARES:
        values = np.linalg.eigvalsh(centred)
        return float(values[values > 0].sum())
    idx = _even_indices(m, EXACT_SHARES)
    sub = centred[np.ix_(idx, idx)]
    # Re-centre the subsample: a principal submatrix of a centred matrix is not centred.
    sub = sub - sub.mean(axis=0)[None, :] - sub.mean(axis=1)[:, None] + sub.mean()
    values = np.linalg.eigvalsh(sub)
    return float(values[values > 0].sum()) * float(m) / float(len(idx))


def classical_mds(dist: np.ndarray, dims: int = 2, max_points: int = 2000) -> Embedding:
    """Embeds the points of a symmetric distance matrix in `dims` dimensions.

    Up to `max_points` points this is classical (Torgerson) scaling: double centring of the
    squared distances and the top eigenvectors. Above that, evenly spaced landmark points are
    scaled that way and every point is placed from its distances to the landmarks (landmark
    MDS), which gives the landmarks their classical coordinates and keeps the cost linear in n.
    Axes whose eigenvalue is not positive are left at zero. Signs are fixed so that the largest
    coordinate of each axis is positive, for reproducible pictures.
    """
    n = dist.shape[0]
    if dist.shape != (n, n):
        raise ValueError("distance matrix must be square")
    idx = _even_indices(n, max_points) if n > max_points else np.arange(n)
    sq = np.square(dist[np.ix_(idx, idx)].astype(np.float64))
    col_mean = sq.mean(axis=0)
    centred = sq - col_mean[None, :] - sq.mean(axis=1)[:, None] + col_mean.mean()
    centred *= -0.5
    values, vectors = _top_eigen(centred, dims)
    total = _positive_sum(centred)
    positive = (values > 0) & (values > 1e-9 * abs(values[0]))
    scale = np.zeros_like(values)
    scale[positive] = 1.0 / np.sqrt(values[positive])
    # x = -1/2 * pinv(L) (delta_x - mean delta); for a landmark it returns sqrt(l) v.
    coords = np.empty((n, dims))
    coords[:, len(values) :] = 0.0
    proj = vectors * scale[None, :]
    step = max(1, (1 << 24) // max(len(idx), 1))
    for start in range(0, n, step):
        block = np.square(dist[start : start + step][:, idx].astype(np.float64)) - col_mean
        coords[start : start + step, : len(values)] = -0.5 * (block @ proj)
    for k in range(len(values)):
        j = np.argmax(np.abs(coords[:, k]))
        if coords[j, k] < 0:
            coords[:, k] = -coords[:, k]
    padded = np.zeros(dims)
    padded[: len(values)] = values
    explained = np.maximum(padded, 0.0) / total if total > 0 else np.zeros(dims)
    return Embedding(coords=coords, landmarks=idx, eigenvalues=padded, explained=explained)
