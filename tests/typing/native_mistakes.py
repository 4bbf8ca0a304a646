"""Mistakes a checker that sees _dored's types must flag: exactly one error on each line
marked `# mistake`, and nothing else."""

import _dored

count: int = _dored.detect_dored_word()  # mistake
pair: tuple[str, str, str] = _dored.detect_dored()  # mistake
facts = _dored.detect_hw_facts()
facts["ram"] = 0  # mistake
_dored.detect_hw_facts(True)  # mistake
cores: str = facts["physical_cores"]  # mistake
facts["gpu_kind"] = "discrete"  # mistake
major: int = _dored.__version__  # mistake
