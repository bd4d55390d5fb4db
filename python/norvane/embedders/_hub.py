"""A transformer fetched by name from the Hugging Face Hub, pinned by commit."""

from __future__ import annotations

import json
import pathlib
from collections.abc import Sequence

import numpy as np

from ._local import Onnx, _Encoder, _SafetensorsBert


class Hub:
    """`hf:<owner>/<model>[@<revision>]`: a text encoder on the Hugging Face
    Hub (or the mirror that HF_ENDPOINT names), fetched once into the
    Hugging Face cache. A BERT published as model.safetensors (MiniLM, E5,
    BGE, most sentence-transformers models) runs in NumPy; any other needs
    an ONNX export in the repository (model.onnx or onnx/model.onnx), run as
    `onnx:` runs a folder. Only weights, tokenizer and configs are fetched:
    nothing from the repository runs as code. The default revision is the
    main branch; name a commit to pin the bits a profile was trained with."""

    #: the small files read first, then the weights: a BERT's safetensors, else an ONNX export
    CONFIGS = ["tokenizer.json", "config.json", "norvane.json", "sentence_bert_config.json", "1_Pooling/config.json"]
    ONNX = ["model.onnx", "onnx/model.onnx"]

    def __init__(self, where: str):
        repo, _, revision = where.partition("@")
        self.name = f"hf:{where}"
        if repo.count("/") != 1 or not all(repo.split("/")):
            raise ValueError(f"embedder {self.name!r}: write hf:<owner>/<model>[@<revision>], "
                             "e.g. hf:intfloat/e5-small-v2")
        try:
            import huggingface_hub  # noqa: F401
        except ImportError:
            raise ImportError(f"embedder {self.name!r} needs huggingface_hub, safetensors, onnxruntime and "
                              "tokenizers: pip install 'norvane_core_ext[hub]'") from None
        folder = self._fetch(repo, revision, self.CONFIGS)
        config = folder / "config.json"
        bert = config.is_file() and json.loads(config.read_text()).get("model_type") == "bert"
        weights = None  # a BERT's safetensors, else the ONNX export
        if not (bert and (self._fetch(repo, revision, ["model.safetensors"]) / "model.safetensors").is_file()):
            self._fetch(repo, revision, self.ONNX)
            weights = next((folder / f for f in self.ONNX if (folder / f).is_file()), None)
            if weights is None:
                raise ValueError(f"embedder {self.name!r}: {repo} has neither a BERT's model.safetensors nor an "
                                 "ONNX export (model.onnx or onnx/model.onnx); choose one that has, e.g. "
                                 "hf:intfloat/e5-small-v2")
        # Before an encoder reads the folder: the tokenizers library's own error would not name the repository.
        if not (folder / "tokenizer.json").is_file():
            raise ValueError(f"embedder {self.name!r}: {repo} has no tokenizer.json")
        if weights is None:
            try:
                self._encoder: _Encoder = _SafetensorsBert(folder, self.name)
            except (ValueError, KeyError) as e:  # a variant of BERT, or weights named otherwise
                raise ValueError(f"embedder {self.name!r}: the BERT in {repo} cannot run here ({e}); choose a "
                                 "BERT with absolute positions and gelu, or a repository with an ONNX export") from None
        else:
            self._encoder = Onnx(str(folder), weights, source=self._source_config(repo, folder))
        self.window, self.pooling = self._encoder.window, self._encoder.pooling
        self.window_from = self._encoder.window_from

    def _source_config(self, repo, folder):
        """The sentence_bert_config.json of the repository an export says it
        was made from (config.json's `_name_or_path`), where the export has
        none of its own: the window its model was trained to embed. None when
        there is no such repository, or it cannot be fetched."""
        config = folder / "config.json"
        if (folder / "sentence_bert_config.json").is_file() or not config.is_file():
            return None
        origin = str(json.loads(config.read_text()).get("_name_or_path", ""))
        if origin.count("/") != 1 or not all(origin.split("/")) or origin == repo or origin.startswith((".", "/")):
            return None
        try:
            found = self._fetch(origin, None, ["sentence_bert_config.json"]) / "sentence_bert_config.json"
        except ValueError:  # not on the Hub: the export's own files decide
            return None
        return found if found.is_file() else None

    def _fetch(self, repo, revision, patterns):
        import huggingface_hub
        from huggingface_hub.utils import are_progress_bars_disabled, disable_progress_bars, enable_progress_bars
        quiet = are_progress_bars_disabled()
        disable_progress_bars()  # a cached file is no news; the embedding's own bar shows progress
        try:
            return pathlib.Path(huggingface_hub.snapshot_download(repo, revision=revision or None,
                                                                  allow_patterns=patterns))
        except Exception as e:  # no network, an unknown repository or revision, a gated model
            first = str(e).splitlines()[0][:200] if str(e) else "no detail"
            raise ValueError(f"embedder {self.name!r}: cannot fetch {repo} from the Hub ({type(e).__name__}: "
                             f"{first}); check the name and the network, or download the files and give "
                             "onnx:<folder>") from None
        finally:
            if not quiet:
                enable_progress_bars()

    def embed(self, texts: Sequence[str]) -> tuple[np.ndarray, int]:
        return self._encoder.embed(texts)
