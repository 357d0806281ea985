"""Native acceleration layer of the vantrel Python performance runtime."""

import os as _os

# The one place the version is written: the build reads it from here into the
# distribution's metadata.
__version__ = "0.3.0"

__all__ = ["__version__", "get_include"]


def get_include() -> str:
    """Returns the directory holding the public C headers of vantrel's native
    tables, for the include path of other compiled extensions, which then
    write e.g. ``#include <vantrel/memory/atomic_counter_api.h>``."""
    package = _os.path.dirname(_os.path.abspath(__file__))
    installed = _os.path.join(package, "include")
    if _os.path.isdir(installed):
        return installed
    # A source tree: the headers sit beside their modules under src/vantrel.
    return _os.path.dirname(package)
