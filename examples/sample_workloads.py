"""Five small workloads of the kinds the runtime is asked to place.

The tour reads their source with ``inspect.getsource`` and classifies it; it
never calls them. numpy, pandas and scikit-learn are imported inside the
functions, so importing this module needs none of them.
"""

import threading

_totals_guard = threading.Lock()
_running_totals = {}


def integrate_orbit(steps, dt=0.001):
    """Numeric loop: computes a circular orbit step by step in plain Python
    (the leapfrog algorithm) and the energy drift of the calculation."""
    import math

    x, y, vx, vy = 1.0, 0.0, 0.0, 1.0
    energy_sum = 0.0
    for step in range(steps):
        r = math.hypot(x, y)
        ax, ay = -x / r**3, -y / r**3
        vx += ax * dt
        vy += ay * dt
        x += vx * dt
        y += vy * dt
        energy_sum += 0.5 * (vx * vx + vy * vy) - 1.0 / r
    return x, y, energy_sum / max(steps, 1)


def normalise_images(images):
    """Array-style code: scales a stack of images to zero mean and unit variance."""
    import numpy as np

    stack = np.asarray(images, dtype=np.float32)
    flat = stack.reshape(stack.shape[0], -1)
    mean = flat.mean(axis=1, keepdims=True)
    std = flat.std(axis=1, keepdims=True) + 1e-6
    scaled = (flat - mean) / std
    gram = np.matmul(scaled, scaled.T) / flat.shape[1]
    eigenvalues = np.linalg.eigvalsh(gram)
    return scaled.reshape(stack.shape), np.sqrt(np.abs(eigenvalues))


def monthly_revenue_report(orders_csv, customers_csv):
    """Dataframe pipeline: joins orders to customers and totals revenue per region and month."""
    import pandas as pd

    orders = pd.read_csv(orders_csv, parse_dates=["ordered_at"])
    customers = pd.read_csv(customers_csv)
    joined = orders.merge(customers, on="customer_id", how="left")
    joined["month"] = joined["ordered_at"].dt.to_period("M")
    report = (
        joined.groupby(["region", "month"])
        .agg(revenue=("amount", "sum"), orders=("order_id", "count"))
        .reset_index()
        .pivot(index="month", columns="region", values="revenue")
        .fillna(0.0)
        .sort_values(by="month")
    )
    return pd.DataFrame(report)


def train_churn_model(features, labels):
    """Model training: fits and scores a classifier with a held-out split."""
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.metrics import roc_auc_score
    from sklearn.model_selection import GridSearchCV, train_test_split
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import StandardScaler

    x_train, x_test, y_train, y_test = train_test_split(features, labels, test_size=0.2, random_state=0)
    pipeline = Pipeline([("scale", StandardScaler()), ("forest", RandomForestClassifier(random_state=0))])
    search = GridSearchCV(pipeline, {"forest__n_estimators": [100, 300]}, cv=3)
    search.fit(x_train, y_train)
    probabilities = search.predict_proba(x_test)[:, 1]
    return search.best_estimator_, roc_auc_score(y_test, probabilities)


def post_ledger_entries(entries):
    """Lock-heavy sequential code: posts entries one by one, in order, under a shared lock."""
    global _running_totals
    posted = 0
    for account, amount in entries:
        with _totals_guard:
            # Entries depend on the running total: they must stay ordered.
            balance = _running_totals.get(account, 0) + amount
            if balance < 0:
                raise ValueError(f"account {account} would be overdrawn")
            _running_totals[account] = balance
            posted += 1
    return posted


WORKLOADS = [
    ("numeric loop", integrate_orbit),
    ("array-style code", normalise_images),
    ("dataframe pipeline", monthly_revenue_report),
    ("model training", train_churn_model),
    ("lock-heavy sequential", post_ledger_entries),
]
