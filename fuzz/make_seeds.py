"""Writes small seed archives for the NPZ fuzzer, the way numpy writes them."""
import os
import sys

import numpy as np

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds")
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(1)
kp = rng.random((3, 7), dtype=np.float32)
des = rng.integers(0, 255, (3, 128)).astype(np.float32)
common = dict(kp=kp, des=des, map_h=np.int32(64), map_w=np.int32(48),
              logic_mtime=np.float64(1.7e9), mask_mtime=np.float64(0.0),
              clahe_limit=np.float64(3.0), nfeatures=np.int32(0),
              alpha_thr=np.int32(16), edge_shrink=np.int32(2))
np.savez_compressed(os.path.join(out, "cache_compressed.npz"), **common)
np.savez(os.path.join(out, "cache_stored.npz"), **common)
np.savez(os.path.join(out, "odd_types.npz"), kp=np.asfortranarray(kp.astype(">f8")),
         des=des.astype(">f4"), map_h=np.array([[64]], np.uint16), flag=np.bool_(True))
