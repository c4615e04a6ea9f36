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
    explained: np.ndarray  # each axis's eigenvalue as a fraction of all positive eigenvalues

    @property
    def subsampled(self) -> bool:
        return len(self.landmarks) < len(self.coords)


def _even_indices(n: int, m: int) -> np.ndarray:
    return np.unique(np.linspace(0, n - 1, m).round().astype(np.int64))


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
    values, vectors = np.linalg.eigh(centred)
    positive_sum = float(values[values > 0].sum())
    order = np.argsort(values)[::-1][:dims]
    values, vectors = values[order], vectors[:, order]
    positive = values > 1e-9 * max(abs(values[0]), 1.0) if len(values) else values > 0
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
    explained = np.maximum(padded, 0.0) / positive_sum if positive_sum > 0 else np.zeros(dims)
    return Embedding(coords=coords, landmarks=idx, eigenvalues=padded, explained=explained)
