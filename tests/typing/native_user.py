"""A user's script against _dored alone: strict checkers must pass it untouched."""

import _dored


def describe() -> str:
    word: str = _dored.detect_dored_word()
    caste, reason = _dored.detect_dored()
    facts = _dored.detect_hw_facts()
    ram: int = facts["ram_bytes"]
    discrete: bool = facts["has_discrete_gpu"]
    gib = ram / (1 << 30)
    extra = " (discrete GPU)" if discrete else ""
    return f"{word} == {caste}: {reason}; {gib:.1f} GiB{extra}, version {_dored.__version__}"


print(describe())
