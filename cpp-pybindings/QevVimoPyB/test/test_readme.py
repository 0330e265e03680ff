"""The README's Python section runs as written: its interpreter command line starts a fresh process
that runs the section's examples and compares their output, against the test services. The store is
the test's own, seeded as the README's Configuration section says, with a client configuration that
names the test Redis."""
import os
import pathlib
import re
import subprocess

from conftest import cc, seed_store, vimo

README = pathlib.Path(__file__).resolve().parents[3] / "README.md"

# Fed to the README's interpreter: the section's examples, checked as doctest checks them.
RUNNER = """
import doctest, os
section = os.environ["README_PYTHON_SECTION"]
line = int(os.environ["README_PYTHON_LINE"])
test = doctest.DocTestParser().get_doctest(section, {}, "README.md, Python", "README.md", line)
runner = doctest.DocTestRunner()
runner.run(test)
print(f"examples {runner.tries}, failed {runner.failures}")
"""


def python_section():
    """The section's text and the number of README lines before it."""
    text = README.read_text()
    start = text.index("\n## Python\n")
    return text[start:text.index("\n## ", start + 1)], text.count("\n", 0, start)


def test_python_section_runs_as_written(redis_provider, tmp_path):
    section, line = python_section()
    command, = re.findall(r"^    (PYTHONPATH=build/python \S*python3)$", section, re.MULTILINE)
    examples = len(re.findall(r"^    >>> ", section, re.MULTILINE))
    # A data point left behind by an earlier run that failed half-way would make creation fail.
    for uri in re.findall(r'create_data_point_\w+\(Uri\("([^"]+)"\)\)', section):
        try:
            redis_provider.delete_data_point(cc.Uri(uri))
        except vimo.QevVimoDpUndefinedException:
            pass
    store, checkout = tmp_path / "store", tmp_path / "checkout"
    seed_store(store, tmp_path)
    (checkout / "build").mkdir(parents=True)
    (checkout / "build" / "python").symlink_to(os.path.dirname(vimo.__file__))
    env = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}
    env.update(QEV_CONFIG_DIR=str(store), README_PYTHON_SECTION=section, README_PYTHON_LINE=str(line))
    run = subprocess.run(["bash", "-c", command], input=RUNNER, cwd=checkout, env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0 and run.stdout.endswith(f"examples {examples}, failed 0\n"), run.stdout + run.stderr
