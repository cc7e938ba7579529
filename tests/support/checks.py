# SPDX-License-Identifier: MIT

"""The tally of a driver's checks and its closing line, which ctest's
output shows."""


class Run:
    def __init__(self):
        self.failures = []
        self.passed = 0

    def check(self, name, condition, detail):
        if condition:
            self.passed += 1
        else:
            self.failures.append("%s: %s" % (name, detail))
            print("FAILED %s: %s" % (name, detail), flush=True)

    def finish(self):
        """Prints the closing line; answers the driver's exit code."""
        print("%d passed, %d failed" % (self.passed, len(self.failures)))
        return 1 if self.failures else 0
