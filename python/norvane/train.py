"""Learning a routing profile from evaluation data."""

from dataclasses import dataclass, field

import numpy as np

from . import _checks, _profile, metrics
from ._progress import progress_bar

AUTO_CANDIDATES = (2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 24, 32, 48, 64)


@dataclass
class TrainingDetails:
    """What `train_profile` did, beside the profile it returned."""
    n_clusters: int
    n_prompts: int
    shrinkage: float
    normalization_strategy: str
    silhouette_score: float
    silhouette_sample: int
    lambda_min: float
    lambda_max: float
    cluster_sizes: list
    model_ids: list
    #: cross-validated AIQ per candidate k (one score per fold), when k was chosen
    cv_aiq: dict = field(default_factory=dict)
    cv_folds: int = 0


def normalise(x, strategy):
    """The embedding normalisation a profile's `normalization_strategy` names."""
    if strategy == "l2":
        norms = np.linalg.norm(x, axis=1, keepdims=True)
        if (norms == 0).any():
            raise ValueError(f"embedding row {int(np.argmax(norms == 0))} is all zeros and cannot be "
                             "L2-normalised; drop it or use normalization_strategy='none'")
        return x / norms
    if strategy == "none":
        return x
    raise ValueError(f"normalization_strategy must be 'l2' or 'none', got {strategy!r}")


def shrunk_rates(labels, n_clusters, errors, shrinkage, prior=None):
    """Per-cluster error rates of each model, each pulled toward the model's
    overall rate by `shrinkage` pseudo-prompts: (errors + s * prior) / (n + s).
    NaN (not evaluated) cells are left out of both counts; a cluster with no
    labelled prompt for a model gets the prior."""
    errors = errors.reshape(len(errors), -1)
    if prior is None:
        seen_any = (~np.isnan(errors)).any(axis=0)
        # A model no prompt of this sample evaluated (possible in a
        # cross-validation fold) is assumed to fail until shown otherwise.
        prior = np.ones(errors.shape[1])
        prior[seen_any] = np.nanmean(errors[:, seen_any], axis=0)
    seen = ~np.isnan(errors)
    filled = np.where(seen, errors, 0.0)
    onehot = np.zeros((n_clusters, len(labels)))
    onehot[labels, np.arange(len(labels))] = 1.0
    n = onehot @ seen
    total = onehot @ filled
    with np.errstate(invalid="ignore", divide="ignore"):
        rates = (total + shrinkage * prior) / (n + shrinkage)
    return np.where(n + shrinkage > 0, rates, prior), n


def cheapest_need(err, mean_price):
    """The smallest cost weight at which every cluster ranks the cheapest model
    first; 0 when it already does at no weight (or all prices are equal)."""
    price = np.asarray(mean_price, dtype=np.float32)
    span = price.max() - price.min()
    if span <= 0:
        return 0.0  # equal prices: the weight has nothing to trade against
    ncost = (price - price.min()) / span
    cheapest = int(np.argmin(price))  # the scorer's tie rule also keeps the first
    dearer = ncost > 0
    gain = err[:, [cheapest]] - err[:, dearer]  # accuracy a dearer model buys per cluster
    return max(float(np.max(gain / ncost[dearer], initial=0.0)), 0.0)


def lambda_span(err, mean_price, margin=1.05):
    """`cheapest_need` times a margin (1.0 when nothing needs weighing). With
    lambda_min = 0 the cost bias then runs the whole useful curve: 0 picks
    each cluster's most accurate model, 1 the cheapest."""
    need = cheapest_need(err, mean_price)
    return need * margin if need > 0 else 1.0


def _kmeans(x, k, max_iter, n_init, random_state):
    from sklearn.cluster import KMeans
    return KMeans(n_clusters=k, init="k-means++", n_init=n_init, max_iter=max_iter,
                  random_state=random_state, algorithm="lloyd").fit(x)


def _nearest(x, centres):
    d = (x * x).sum(1)[:, None] - 2.0 * x @ centres.T + (centres * centres).sum(1)[None]
    return np.argmin(d, axis=1)


def _cv_aiq(x, y, cost, mean_price, k, shrinkage, folds, kmeans_args, random_state):
    """AIQ of k-cluster routing on held-out folds, in the router's own
    arithmetic for the ranking."""
    from sklearn.model_selection import KFold
    scores = []
    for train, test in KFold(folds, shuffle=True, random_state=random_state).split(x):
        km = _kmeans(x[train], k, *kmeans_args)
        err, _ = shrunk_rates(km.labels_, k, 1.0 - y[train], shrinkage)
        err = err.astype(np.float32)
        complete = ~np.isnan(y[test]).any(axis=1)
        labels = _nearest(x[test][complete], km.cluster_centers_)
        picks = metrics.selections(err, mean_price, 0.0, lambda_span(err, mean_price),
                                   np.linspace(0.0, 1.0, 401))[:, labels]
        acc, spent = metrics.curve(picks, y[test][complete], cost[test][complete])
        single = cost[test][complete].mean(axis=0)
        scores.append(metrics.aiq_over(metrics.upper_hull(spent, acc), single.min(), single.max()))
    return np.array(scores)


def choose_k(scores):
    """The fewest clusters whose held-out AIQ falls short of the best k's by
    no more than the standard error of that shortfall. The folds are shared,
    so the per-fold differences are far steadier than either mean: neighbouring
    k that only differ by noise go to the smaller, whose rates rest on more
    prompts, while a k that is worse fold after fold is passed over."""
    best = max(scores, key=lambda k: (scores[k].mean(), -k))
    for k in sorted(scores):
        gap = scores[best] - scores[k]
        if gap.mean() <= (gap.std(ddof=1) / np.sqrt(len(gap)) if len(gap) > 1 else 0.0):
            return k


def train_profile(embeddings, correctness, models, *, n_clusters="auto", shrinkage=10.0, costs=None,
                  embedding_model="unknown", normalization_strategy="l2", dtype="float32",
                  max_iter=300, n_init=10, random_state=42, max_alternatives=5,
                  default_cost_preference=0.5, cv_folds=5, candidates=AUTO_CANDIDATES,
                  silhouette_sample=10000, progress=False, return_details=False):
    """Learn a routing profile from evaluation data.

    embeddings: (N, D) prompt embeddings. correctness: (N, M), 1 = the model
    answered the prompt well, 0 = not, fractions allowed, NaN = not evaluated.
    models: M mappings with provider, model_name, cost_per_1m_input_tokens and
    cost_per_1m_output_tokens, in the order of the correctness columns.

    The embeddings are normalised as `normalization_strategy` says ('l2' or
    'none'; the router never normalises, so route embeddings prepared the same
    way), clustered by k-means (Lloyd, k-means++ seeding, `n_init` runs of at
    most `max_iter` iterations from `random_state`), and each model's error
    rate on each cluster is its mean error there, shrunk toward its overall
    error by `shrinkage` pseudo-prompts. Prompts are assigned to clusters by
    the router itself, so the rates describe exactly the cells it routes by.

    n_clusters="auto" picks k from `candidates` (those leaving at least 10
    prompts per cluster) by the AIQ of routing held-out folds
    (`cv_folds`-fold cross-validation), costed with `costs` ((N, M) per-prompt
    costs) when given, else with the models' mean list prices: the fewest
    clusters that are not worse than the best k by more than the noise of
    their per-fold differences.

    lambda_min is 0 and lambda_max the smallest cost weight at which every
    cluster ranks the cheapest model first, plus 5%: a cost bias of 0 picks
    each cluster's most accurate model, 1 the cheapest, and the biases between
    walk every cluster along its quality-cost trade-off.

    Returns the `RouterProfile`, or (profile, TrainingDetails) with
    `return_details=True`.
    """
    x = _checks.embeddings(embeddings)
    models, ids = _checks.models(models)
    y = _checks.correctness(correctness, len(x), len(models))
    _checks.labelled(y, ids)
    cost = _checks.costs(costs, len(x), len(models))
    if dtype not in ("float32", "float64"):
        raise ValueError(f"dtype must be 'float32' or 'float64', got {dtype!r}")
    if not (isinstance(shrinkage, (int, float)) and shrinkage >= 0):
        raise ValueError(f"shrinkage must be a non-negative number of pseudo-prompts, got {shrinkage!r}")
    x = normalise(x.astype(np.float64), normalization_strategy)
    doc_models = [dict(m) for m in models]
    mean_price = _profile.mean_prices({"models": doc_models})
    kmeans_args = (max_iter, n_init, random_state)

    cv = {}
    if n_clusters == "auto":
        fold_size = len(x) - len(x) // max(cv_folds, 2)
        ks = [k for k in candidates if k * 10 <= fold_size]
        spent = cost if cost is not None else np.broadcast_to(mean_price.astype(np.float64), y.shape)
        for k in progress_bar(ks, "choosing the number of clusters", enabled=progress):
            cv[k] = _cv_aiq(x, y, spent, mean_price, k, shrinkage, cv_folds, kmeans_args, random_state)
        n_clusters = choose_k(cv) if cv else 1  # too few prompts to split: one cluster
    if isinstance(n_clusters, bool) or not isinstance(n_clusters, (int, np.integer)) or n_clusters < 1:
        raise ValueError(f"n_clusters must be a positive integer or 'auto', got {n_clusters!r}")
    n_clusters = int(n_clusters)
    if len(x) < n_clusters:
        raise ValueError(f"fewer prompts ({len(x)}) than clusters ({n_clusters}); "
                         "use fewer clusters or more data")

    km = _kmeans(x, n_clusters, *kmeans_args)
    centres = km.cluster_centers_.astype(dtype)
    silhouette, sample = _silhouette(x, km.labels_, silhouette_sample, random_state)
    clustering = {"max_iter": int(max_iter), "random_state": int(random_state), "n_init": int(n_init),
                  "algorithm": "lloyd", "normalization_strategy": normalization_strategy}
    placeholder = [(m, np.zeros(n_clusters)) for m in doc_models]
    routing = {"lambda_min": 0.0, "lambda_max": 1.0, "default_cost_preference": float(default_cost_preference),
               "max_alternatives": int(max_alternatives)}
    doc = _profile.new_doc(centres, placeholder, embedding_model=embedding_model, silhouette=silhouette,
                           clustering=clustering, routing=routing)
    labels = assign(_profile.from_dict(doc), x.astype(dtype))
    err, _ = shrunk_rates(labels, n_clusters, 1.0 - y, float(shrinkage))
    err = err.astype(np.float32)
    routing["lambda_max"] = lambda_span(err, mean_price)
    doc["models"] = [_profile.model_entry(m, err[:, i]) for i, m in enumerate(doc_models)]
    profile = _profile.from_dict(doc)
    profile.validate()
    if not return_details:
        return profile
    return profile, TrainingDetails(
        n_clusters=n_clusters, n_prompts=len(x), shrinkage=float(shrinkage),
        normalization_strategy=normalization_strategy, silhouette_score=silhouette,
        silhouette_sample=sample, lambda_min=0.0, lambda_max=float(np.float32(routing["lambda_max"])),
        cluster_sizes=np.bincount(labels, minlength=n_clusters).tolist(), model_ids=ids,
        cv_aiq={k: v.tolist() for k, v in cv.items()}, cv_folds=cv_folds if cv else 0)


def assign(profile, x):
    """Each row's cluster, as the router assigns it."""
    return _profile.clusters(_profile.router_for(profile), x)


def _silhouette(x, labels, sample, random_state):
    from sklearn.metrics import silhouette_score
    if len(np.unique(labels)) < 2 or len(np.unique(labels)) >= len(x):
        return 0.0, 0  # undefined for one cluster or one prompt per cluster
    size = min(len(x), sample)
    score = silhouette_score(x, labels, sample_size=size if size < len(x) else None,
                             random_state=random_state)
    return float(score), size
