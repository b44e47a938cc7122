"""Lists the groups of the black-box tests, one a line: "MODULE.CLASS" for
each test class of each test_*.py of the working directory that holds a
test, or "MODULE" alone for a module that cannot be loaded (its run then
shows why). ctest registers each line as a test of its own, so that the
groups run side by side.

    python3 -B -m harness.groups
"""

import glob
import os
import unittest


def cases(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from cases(test)
        else:
            yield test


def groups(module):
    try:
        suite = unittest.defaultTestLoader.loadTestsFromName(module)
    except Exception:  # reported by the module's own run
        return [module]
    found = []
    for test in cases(suite):
        if type(test).__name__ == "_FailedTest":  # the loader's stand-in for an import error
            return [module]
        name = "%s.%s" % (module, type(test).__qualname__)
        if name not in found:
            found.append(name)
    return found


def main():
    for path in sorted(glob.glob("test_*.py")):
        for group in groups(os.path.basename(path)[:-3]):
            print(group)


if __name__ == "__main__":
    main()
