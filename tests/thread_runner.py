"""Starts test threads together and reports their failures."""

import threading


def run_threads(work, count=8):
    """Runs work(index) on `count` threads released together; returns their
    results in index order and re-raises the first failure."""
    barrier = threading.Barrier(count)
    results, errors = [None] * count, []

    def body(index):
        try:
            barrier.wait()
            results[index] = work(index)
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def call_cases_on_threads(cases, rounds, count=4):
    """Calls every (function, args, expected) case `rounds` times on each of
    `count` threads released together; returns the names of the functions
    whose result differed and the number of calls each thread finished."""
    mismatches = []

    def work(index):
        done = 0
        for _ in range(rounds):
            for function, args, expected in cases:
                if function(*args) != expected:
                    mismatches.append((function.__name__, args))
                done += 1
        return done

    return mismatches, run_threads(work, count)
