"""Writes the first line of each operation body of a module's C++ source, as a table the
runtime gives the operations' code objects (co_firstlineno): C++ has no way to name the line
where a function begins from inside it.

    python body_lines.py SOURCE OUTPUT

A body is a definition at the start of a line: `Task name(`, `Generator name(` or `Ref name(`.
"""

import re
import sys

DEFINITION = re.compile(r"^(?:Task|Generator|Ref) ([A-Za-z_][A-Za-z_0-9]*)\(")


def main(source, output):
    with open(source, encoding="utf-8") as file:
        lines = [
            f'    {{"{match.group(1)}", {number}}},'
            for number, text in enumerate(file, 1)
            if (match := DEFINITION.match(text))
        ]
    table = "\n".join(lines)
    text = (
        "// Made by runtime/tools/body_lines.py from the module's source.\n"
        '#include "velkor/function.hpp"\n\n'
        "namespace velkor {\n"
        f"const BodyLine body_lines[] = {{\n{table}\n    {{nullptr, 0}},\n}};\n"
        "} // namespace velkor\n"
    )
    with open(output, "w", encoding="utf-8") as file:
        file.write(text)


if __name__ == "__main__":
    main(*sys.argv[1:])
