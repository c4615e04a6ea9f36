import importlib.util
import subprocess
import sys

import splitmere


def test_module_identity():
    assert splitmere.__name__ == "splitmere"
    assert splitmere.__doc__ == "Python module definition"
    assert isinstance(splitmere.__all__, list)
    assert all(hasattr(splitmere, name) for name in splitmere.__all__)


def test_module_is_the_extension_and_exports_one_symbol():
    path = importlib.util.find_spec("splitmere").origin
    assert path.endswith(".so")
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True,
                         check=True).stdout
    exported = [line.split()[-1] for line in out.splitlines() if line.split()[1] in "TDBRVW"]
    assert exported == ["PyInit_splitmere"]


def test_each_interpreter_gets_a_fresh_module():
    code = "import splitmere, importlib; m = importlib.reload(splitmere); print(m.__all__)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip().startswith("[")
