"""Offline text embedders, by name. Each ships its weights in its wheel and
runs on the CPU with no download."""

import pathlib

import numpy as np

from ._progress import progress_bar


def _wordllama():
    try:
        import wordllama
        from wordllama import WordLlama
    except ImportError:
        raise ImportError("the wordllama embedder needs its package: pip install 'norvane_core_ext[embed]'") from None
    # The package ships its weights and tokenizer; pointing the cache at the
    # package folder finds both without any download.
    model = WordLlama.load(cache_dir=pathlib.Path(wordllama.__file__).parent, disable_download=True)
    return lambda texts: np.asarray(model.embed(list(texts)), dtype=np.float32)


#: name -> (the name a profile records as embedding_model, loader)
EMBEDDERS = {"wordllama": ("wordllama/l2_supercat_256", _wordllama)}


def load(name):
    """An embed(texts) -> (N, D) float32 function; rows are not normalised."""
    if name not in EMBEDDERS:
        raise ValueError(f"unknown embedder {name!r}; known: {', '.join(EMBEDDERS)}")
    return EMBEDDERS[name][1]()


def embed(texts, name="wordllama", batch=512, progress=False):
    texts = [str(t) for t in texts]
    fn = load(name)
    parts = [fn(texts[i:i + batch])
             for i in progress_bar(range(0, len(texts), batch), f"embedding with {name}",
                                   enabled=progress and len(texts) > batch)]
    return np.concatenate(parts) if parts else np.zeros((0, 0), np.float32)
