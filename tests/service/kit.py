"""What the service tests share beyond the harness.

A module whose super-server cannot run here calls skip_all() from its
setUpModule: the line it prints first tells ctest that the whole test was
skipped, not passed.
"""

import sys
import unittest


def skip_all(reason):
    """Skips every test of the module, and says so to ctest."""
    print("SKIPPED-ALL: %s" % reason, flush=True)
    sys.stderr.flush()
    raise unittest.SkipTest(reason)
