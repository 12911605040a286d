"""Reads and writes safetensors files and sharded checkpoints, by hand.

A safetensors file is an 8-byte little-endian header length N, N bytes of JSON
({name: {"dtype", "shape", "data_offsets": [begin, end]}, "__metadata__": {...}},
padded with spaces) and the tensor bytes, little-endian and row-major, the
offsets counted from the first byte after the header. A sharded checkpoint
adds model.safetensors.index.json: {"metadata": {"total_size": bytes},
"weight_map": {name: shard file name}}.

Only the three floating types the checkpoints use are handled: BF16, F16, F32.
"""
import json
import os
import struct

import numpy as np
import torch

DTYPES = {"BF16": torch.bfloat16, "F16": torch.float16, "F32": torch.float32}
NAMES = {dtype: name for name, dtype in DTYPES.items()}
SIZES = {"BF16": 2, "F16": 2, "F32": 4}


def tensor_bytes(tensor):
    """The tensor's little-endian bytes in its own dtype."""
    tensor = tensor.detach().contiguous().cpu()
    if tensor.dtype == torch.bfloat16:
        return tensor.view(torch.int16).numpy().astype("<i2").tobytes()
    return tensor.numpy().astype("<f2" if tensor.dtype == torch.float16 else "<f4").tobytes()


def write_file(path, tensors, metadata=None):
    """tensors: name -> torch tensor of dtype bfloat16, float16 or float32."""
    header = {}
    chunks = []
    offset = 0
    for name in sorted(tensors):
        tensor = tensors[name]
        data = tensor_bytes(tensor)
        header[name] = {"dtype": NAMES[tensor.dtype], "shape": list(tensor.shape),
                        "data_offsets": [offset, offset + len(data)]}
        chunks.append(data)
        offset += len(data)
    if metadata:
        header["__metadata__"] = metadata
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for chunk in chunks:
            f.write(chunk)
    return offset


def read_file(path):
    """name -> torch tensor in the file's own dtype; checks every offset."""
    with open(path, "rb") as f:
        raw = f.read()
    if len(raw) < 8:
        raise ValueError("%s: shorter than a safetensors header" % path)
    (length,) = struct.unpack("<Q", raw[:8])
    if length > len(raw) - 8:
        raise ValueError("%s: header length %d runs past the end of the file" % (path, length))
    header = json.loads(raw[8:8 + length].decode())
    body = memoryview(raw)[8 + length:]
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        dtype = entry["dtype"]
        if dtype not in DTYPES:
            raise ValueError("%s: tensor %s has dtype %s" % (path, name, dtype))
        begin, end = entry["data_offsets"]
        count = int(np.prod(entry["shape"])) if entry["shape"] else 1
        if not 0 <= begin <= end <= len(body) or end - begin != count * SIZES[dtype]:
            raise ValueError("%s: tensor %s has offsets %d..%d that do not fit" % (path, name, begin, end))
        data = np.frombuffer(body[begin:end], dtype="<u2" if SIZES[dtype] == 2 else "<u4").copy()
        if dtype == "BF16":
            tensor = torch.from_numpy(data.astype(np.int16)).view(torch.bfloat16)
        elif dtype == "F16":
            tensor = torch.from_numpy(data.view(np.float16))
        else:
            tensor = torch.from_numpy(data.view(np.float32))
        tensors[name] = tensor.reshape(entry["shape"])
    return tensors


def write_checkpoint(folder, tensors, shards=1, base="model"):
    """One file <base>.safetensors, or `shards` files with an index."""
    os.makedirs(folder, exist_ok=True)
    if shards <= 1:
        write_file(os.path.join(folder, base + ".safetensors"), tensors, {"format": "pt"})
        return
    names = sorted(tensors)
    weight_map = {}
    total = 0
    for shard in range(shards):
        part = names[shard::shards]
        file_name = "%s-%05d-of-%05d.safetensors" % (base, shard + 1, shards)
        total += write_file(os.path.join(folder, file_name), {n: tensors[n] for n in part}, {"format": "pt"})
        weight_map.update({n: file_name for n in part})
    with open(os.path.join(folder, base + ".safetensors.index.json"), "w") as f:
        json.dump({"metadata": {"total_size": total}, "weight_map": weight_map}, f, indent=2, sort_keys=True)


def read_checkpoint(folder, base="model"):
    """The tensors of <base>.safetensors or of the shards its index names."""
    index = os.path.join(folder, base + ".safetensors.index.json")
    if not os.path.exists(index):
        return read_file(os.path.join(folder, base + ".safetensors"))
    with open(index) as f:
        weight_map = json.load(f)["weight_map"]
    tensors = {}
    for file_name in sorted(set(weight_map.values())):
        for name, tensor in read_file(os.path.join(folder, file_name)).items():
            if weight_map.get(name) != file_name:
                raise ValueError("%s: tensor %s is not listed for this shard" % (file_name, name))
            tensors[name] = tensor
    missing = sorted(set(weight_map) - set(tensors))
    if missing:
        raise ValueError("index lists %s, found in no shard" % missing[0])
    return tensors
