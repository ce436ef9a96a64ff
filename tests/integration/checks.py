"""What the integration tests share: a list of failures and its report."""
import shutil


class Failures(list):
    def check(self, condition, message):
        if not condition:
            self.append(message)

    def report(self, work=None):
        """Removes the work directory, prints each failure; the exit code."""
        if work:
            shutil.rmtree(work, ignore_errors=True)
        for failure in self:
            print("FAIL " + failure)
        return 1 if self else 0
