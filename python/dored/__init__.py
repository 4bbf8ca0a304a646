"""Dored: sorts this Linux machine into Mini < User < Developer < Workstation < Rig.

The native `_dored` module does the probing; this package re-exports it and adds the
`dored` command (`python -m dored`).
"""

from _dored import __version__, detect_dored, detect_dored_word, detect_hw_facts

__all__ = ["__version__", "detect_dored", "detect_dored_word", "detect_hw_facts"]
