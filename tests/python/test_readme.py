"""The README stays true to the package it describes.

- Every console example runs and prints what the README shows. A ```console block holds
  commands, each on a line that starts with "$ ", each followed by its output (standard output
  and standard error together). `dored` there is this run's package, started from the
  checkout's root, so `dored --root tests/machines/NAME` replays a recorded machine: nothing of
  the machine the test runs on is asked. In the output shown, a line "..." stands for any
  number of lines, and a line that ends in "..." for any line that starts with what comes
  before it.
- A block that shows this machine, or a tool other than `dored`, is an illustration: the line
  just before its fence is ILLUSTRATION, and it is not run.
- Every ```pycon block is a doctest, run in the README's order with one namespace, from the
  checkout's root.
- The outputs table's sample lines are what each mode prints for tests/machines/three-vendors.
- The README names every flag of `dored --help`, every name of `dored.__all__`, every limit
  and every Prometheus family; its reference lists every field of every record, with its JSON
  key, in field order; its links to headings, and the manifests' pointers to its headings, lead
  somewhere; the files and image it names are this version's, its wheels the release's.

Each check is a function of the README's text, so the last tests plant a stale line in a copy
and see it caught.
"""

import doctest
import os
import pathlib
import re
import subprocess
import sys


REPO = pathlib.Path(__file__).resolve().parent.parent.parent
README = REPO / "README.md"
CONTRIBUTING = REPO / "CONTRIBUTING.md"
ILLUSTRATION = "<!-- this machine -->"
# The machine the outputs table's sample lines come from.
SAMPLE_MACHINE = "tests/machines/three-vendors"

FENCE = re.compile(r"^```([a-z]*)\n(.*?)^```$", re.M | re.S)


def blocks(text, language):
    """(line number, body) of each fenced block of `language` that is no illustration."""
    found = []
    for match in FENCE.finditer(text):
        if match.group(1) != language:
            continue
        before = text[: match.start()].rstrip("\n").rsplit("\n", 1)[-1]
        if before.strip() == ILLUSTRATION:
            continue
        found.append((text.count("\n", 0, match.start()) + 1, match.group(2)))
    return found


# ------------------------------------------------------------------ console examples


def console_examples(text):
    """(line number, command, the output shown) of every command in the console blocks."""
    examples = []
    for line, body in blocks(text, "console"):
        for offset, row in enumerate(body.splitlines(), start=1):
            if row.startswith("$ "):
                examples.append([line + offset, row[2:], []])
            else:
                assert examples and examples[-1][0] > line, f"README.md:{line}: output first"
                examples[-1][2].append(row)
    return [(number, command, shown) for number, command, shown in examples]


def _matches(shown, printed):
    """Whether the printed lines are what the shown ones stand for."""
    memo = {}

    def match(i, j):
        if (i, j) not in memo:
            if i == len(shown):
                memo[i, j] = j == len(printed)
            elif shown[i] == "...":
                memo[i, j] = any(match(i + 1, k) for k in range(j, len(printed) + 1))
            elif j == len(printed):
                memo[i, j] = False
            else:
                line = shown[i]
                same = (
                    printed[j].startswith(line[:-3]) if line.endswith("...") else printed[j] == line
                )
                memo[i, j] = same and match(i + 1, j + 1)
        return memo[i, j]

    return match(0, 0)


def run_example(command):
    """What `command` prints, `dored` being this run's package, from the checkout's root."""
    env = {
        key: value
        for key, value in os.environ.items()
        if not key.startswith(("DORED_PCI_IDS", "FAKE_NVML_"))
    }
    env.update(
        PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
        DORED_TEST_PYTHON=sys.executable,
        # argparse wraps the help to the terminal's width, and 3.14 colours it on a terminal.
        COLUMNS="80",
        NO_COLOR="1",
        PYTHONIOENCODING="utf-8",
    )
    script = 'dored() { "$DORED_TEST_PYTHON" -m dored "$@"; }\n' + command
    done = subprocess.run(
        ["bash", "-c", script],
        cwd=REPO,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=120,
    )
    return [line.rstrip() for line in done.stdout.splitlines()]


def console_failures(text):
    """One message per console example whose output is not what the README shows."""
    failures = []
    for number, command, shown in console_examples(text):
        printed = run_example(command)
        if not _matches([line.rstrip() for line in shown], printed):
            failures.append(
                f"README.md:{number}: $ {command}\n  shown:\n    "
                + "\n    ".join(shown)
                + "\n  printed:\n    "
                + "\n    ".join(printed)
            )
    return failures


def test_every_console_example_prints_what_the_readme_shows():
    text = README.read_text()
    commands = [command for _, command, _ in console_examples(text)]
    # The kinds of example the README must keep checked: a recorded machine, the help, an error.
    assert f"dored --root {SAMPLE_MACHINE}" in commands
    assert "dored --help" in commands
    assert any(command.startswith("echo") and "--facts -" in command for command in commands)
    assert console_failures(text) == []


# ------------------------------------------------------------------ doctests


def doctest_failures(text):
    """One message per pycon example whose output is not what the README shows."""
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS, verbose=False)
    failures = []
    namespace = {}
    for line, body in blocks(text, "pycon"):
        test = parser.get_doctest(body, namespace, f"README.md:{line}", str(README), line)
        out = []
        result = runner.run(test, out=out.append, clear_globs=False)
        namespace = test.globs  # the next block goes on where this one ended
        if result.failed:
            failures.append("".join(out))
    return failures


def test_every_python_session_in_the_readme_runs_as_shown(monkeypatch):
    monkeypatch.chdir(REPO)
    monkeypatch.delenv("DORED_PCI_IDS", raising=False)
    text = README.read_text()
    assert blocks(text, "pycon")
    assert doctest_failures(text) == []


# ------------------------------------------------------------------ the outputs table


def output_samples(text):
    """(mode flag, or "" for none, sample line) of each row of the outputs table."""
    section = text.split("\n## Outputs\n", 1)[1].split("\n## ", 1)[0]
    rows = []
    for row in section.splitlines():
        cells = [cell.strip() for cell in row.strip("|").split("|")]
        if len(cells) != 5 or not cells[2].startswith("`"):
            continue
        mode = "" if cells[0] == "(none)" else cells[0].strip("`")
        rows.append((mode, cells[2].strip("`")))
    return rows


def sample_failures(text):
    failures = []
    for mode, sample in output_samples(text):
        if mode.startswith("--capture"):
            continue  # a mode that writes a folder; its one line is in the help
        printed = run_example(f"dored --root {SAMPLE_MACHINE} {mode}")
        if not any(_matches([sample], [line.strip()]) for line in printed):
            failures.append(f"{mode or '(none)'}: {sample!r} is not a line it prints")
    return failures


def test_the_outputs_table_samples_are_what_each_mode_prints():
    text = README.read_text()
    from dored.cli import MODES

    assert {mode for mode, _ in output_samples(text)} >= {m.flag for m in MODES}
    assert sample_failures(text) == []


# ------------------------------------------------------------------ names and fields


def help_flags():
    from dored.cli import _parser

    return sorted(
        {
            flag
            for action in _parser()._actions
            for flag in action.option_strings
            if flag.startswith("--")
        }
    )


def metric_families():
    """Every family --prometheus can write: a recorded machine's, and the pressure's."""
    from dored import _native, _render

    report, inventory, available, _ = _native.probe(
        True, True, True, str(REPO / SAMPLE_MACHINE), pressure=True
    )
    figures = {"avg10": 1.0, "avg60": 1.0, "avg300": 1.0, "total": 1}
    stall = {"some": figures, "full": figures}
    pressure = {"machine": {"cpu": stall, "memory": stall, "io": stall}, "cgroup": None}
    text = _render.render_prometheus(report, inventory, False, "", available)
    text += "\n".join(_render.pressure_exposition(pressure))
    return sorted(set(re.findall(r"^# TYPE (\S+)", text, re.M)))


def unnamed(text):
    """What the README should name and does not: flags, public names, limits, metrics."""
    import dored
    from dored import _native

    missing = [f"flag {flag}" for flag in help_flags() if f"`{flag}" not in text]
    missing += [
        f"name {name}"
        for name in dored.__all__
        if not re.search(rf"(`|dored\.){re.escape(name)}\b", text)
    ]
    missing += [f"limit {name}" for name in _native.LIMITS if f"`{name}`" not in text]
    missing += [
        f"metric {name}"
        for name in metric_families()
        if not re.search(rf"`{re.escape(name)}\b", text)
    ]
    return missing


def records():
    """The package's public records, by name: each with its fields."""
    import dored
    from dored._records import Record

    found = {}
    for name in dored.__all__:
        value = getattr(dored, name)
        if isinstance(value, type) and issubclass(value, Record):
            found[name] = value
    return found


def reference(text):
    """{record name: [(field, JSON key), ...]} from the README's reference of the fields."""
    section = text.split("\n## Reference: the fields\n", 1)[1].split("\n## ", 1)[0]
    tables = {}
    name = None
    for row in section.splitlines():
        heading = re.fullmatch(r"#### `(\w+)`", row)
        if heading:
            name = heading.group(1)
            tables[name] = []
        elif name and row.startswith("| `"):
            cells = [cell.strip().strip("`") for cell in row.strip("|").split("|")]
            tables[name].append((cells[0], cells[1]))
    return tables


def field_mismatches(text):
    """Where the reference differs from the records: a record or field missing, one too many,
    out of order, or under another JSON key."""
    documented = reference(text)
    mismatches = []
    for name, record in records().items():
        fields = [(f.name, f.key) for f in record._fields]
        if documented.get(name) != fields:
            mismatches.append(f"{name}: the README has {documented.get(name)}, not {fields}")
    mismatches += [f"{name}: no such record" for name in set(documented) - set(records())]
    return mismatches


def test_the_readme_names_every_flag_public_name_limit_and_metric():
    assert unnamed(README.read_text()) == []


def test_the_reference_has_every_field_of_every_record_in_order():
    text = README.read_text()
    assert {"Report", "Facts", "Gpu", "PressureFigures"} <= set(reference(text))
    assert field_mismatches(text) == []


# ------------------------------------------------------------------ files the README names


def other_versions(text, version):
    """Versions of dored's files and image named in the README that are not this one."""
    named = re.findall(r"\bdored[-:](\d+\.\d+\.\d+)\b", text)
    return sorted({found for found in named if found != version})


def wheel_names(text):
    return sorted(set(re.findall(r"\bdored-[\w.-]+?\.whl\b", text)))


def test_the_readme_names_this_version(version):
    assert other_versions(README.read_text(), version) == []


def test_the_readme_names_every_wheel_the_release_makes(published):
    assert wheel_names(README.read_text()) == sorted(w.name for w in published.wheels.values())


# ------------------------------------------------------------------ links


def slug(heading):
    """GitHub's anchor for a heading: lower case, punctuation dropped, spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(text):
    return {slug(h) for h in re.findall(r"^#+ (.+)$", text, re.M)}


def broken_links(text, contributing):
    """Links to headings and files, and deploy/'s pointers to the README's headings, that lead
    nowhere."""
    inside, beside = anchors(text), anchors(contributing)
    broken = [f"#{a}" for a in re.findall(r"\]\(#([^)]+)\)", text) if a not in inside]
    broken += [
        f"CONTRIBUTING.md#{a}"
        for a in re.findall(r"\]\(CONTRIBUTING\.md#([^)]+)\)", text)
        if a not in beside
    ]
    broken += [
        path
        for path in re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", text)
        if not (REPO / path).exists()
    ]
    headings = set(re.findall(r"^#+ (.+)$", text, re.M))
    for manifest in sorted((REPO / "deploy").glob("*.yaml")):
        # A pointer may wrap onto the next comment line.
        for pointed in re.findall(r'README:\s*(?:#\s*)?"([^"]+)"', manifest.read_text()):
            if pointed not in headings:
                broken.append(f"deploy/{manifest.name}: README: {pointed!r}")
    return broken


def test_every_link_leads_somewhere():
    assert broken_links(README.read_text(), CONTRIBUTING.read_text()) == []


# ------------------------------------------------------------------ the checks catch a stale README


def test_a_stale_line_in_a_copy_is_caught_by_each_check(monkeypatch):
    """One changed line in a copy of the README, for each check: it must fail, naming it."""
    monkeypatch.chdir(REPO)
    monkeypatch.delenv("DORED_PCI_IDS", raising=False)
    text = README.read_text()

    def planted(old, new):
        assert text.count(old) == 1, old
        return text.replace(old, new)

    # An example's output.
    stale = planted("--word\nDeveloper\n", "--word\nWorkstation\n")
    [failure] = console_failures(stale)
    assert "--word" in failure and "Workstation" in failure
    # A Python session's answer.
    stale = planted("(3, True, False)", "(4, True, True)")
    [failure] = doctest_failures(stale)
    assert "(4, True, True)" in failure
    # A sample line of the outputs table.
    stale = planted('| `dored_caste{scope="machine"} 2` |', '| `dored_caste{scope="machine"} 3` |')
    assert sample_failures(stale) == [
        "--prometheus: 'dored_caste{scope=\"machine\"} 3' is not a line it prints"
    ]
    # A version left behind, a wheel misnamed.
    assert other_versions(text.replace("dored-0.1.9.oci", "dored-0.1.8.oci"), "0.1.9") == ["0.1.8"]
    assert "dored-0.1.9-cp310-abi3-musllinux_1_2_x86_64.whl" in wheel_names(text)
    # A flag the README no longer names, a field the reference drops, a heading renamed.
    assert unnamed(text.replace("`--label-prefix", "`--prefix")) == ["flag --label-prefix"]
    stale = planted(
        "| `numa_node` | `numa_node` | `int \\| None` | NUMA node | the kernel does not tell |\n",
        "",
    )
    [mismatch] = field_mismatches(stale)
    assert mismatch.startswith("Gpu:")
    stale = planted("\n### Kubernetes\n", "\n### Kubernetes, on every node\n")
    assert set(broken_links(stale, CONTRIBUTING.read_text())) == {
        "#kubernetes",
        "deploy/node-feature-discovery.yaml: README: 'Kubernetes'",
        "deploy/prometheus-textfile.yaml: README: 'Kubernetes'",
    }


def test_an_illustration_is_not_run_and_an_unmarked_block_is():
    text = "\n".join(
        [
            ILLUSTRATION,
            "```console",
            "$ dored",
            "anything this machine printed",
            "```",
            "",
            "```console",
            "$ dored --root tests/machines/three-vendors --word",
            "Rig",
            "```",
        ]
    )
    [(number, command, shown)] = console_examples(text)
    assert (number, shown) == (8, ["Rig"])
    [failure] = console_failures(text)
    assert "printed:\n    Developer" in failure
