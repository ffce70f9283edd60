"""A timer whose Enabled setter runs a hook: Python code that runs inside
Start (and Stop, and the constructor) on whatever thread calls them."""
import Kimbrask


class HookedTimer(Kimbrask.TTimer):
    """Keeps Enabled in the instance dict, as the plain attribute does, and
    then calls hook(value, was), `was` being the value stored before."""

    def hook(self, value, was):
        pass

    @property
    def Enabled(self):
        return vars(self)["Enabled"]

    @Enabled.setter
    def Enabled(self, value):
        was = vars(self).get("Enabled")
        vars(self)["Enabled"] = value
        self.hook(value, was)
