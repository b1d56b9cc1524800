#!/usr/bin/env python3
"""scripts/unity-check: which units may follow which in a unity batch."""
import importlib.machinery
import importlib.util
import os
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.machinery.SourceFileLoader("unity_check", os.path.join(HERE, "..", "unity-check"))
_spec = importlib.util.spec_from_loader("unity_check", _loader)
uc = importlib.util.module_from_spec(_spec)
_loader.exec_module(uc)

# Headers of the cases: one declares U in a nested "testing" namespace.
HEADERS = {
    "support.h": """
        #pragma once
        namespace app::testing {
        int U(int);
        }
    """,
    "plain.h": """
        #pragma once
        namespace app {
        int Plain();
        }
    """,
    "capi.h": """
        #pragma once
        extern "C" {
        typedef struct Spec { int A; } Spec;
        }
    """,
    "core.h": """
        #pragma once
        namespace app {
        struct Spec { int B; };
        }
    """,
    "uses.h": """
        #pragma once
        namespace app {
        inline int Twice(Handle h) { return 2 * h; }
        }
    """,
}

# (name, earlier unit, later unit, what clashes: empty when none)
CASES = [
    ("the same using-declaration, the header already read",
     '#include "support.h"\nnamespace app { namespace { using testing::U; } }\n',
     '#include "support.h"\nnamespace app { namespace { using testing::U; } }\n',
     []),
    ("an internal name the later unit's new header declares",
     '#include "plain.h"\nnamespace app { namespace { int U(int x) { return x; } } }\n',
     '#include "support.h"\nnamespace app { int V() { return testing::U(1); } }\n',
     ["U"]),
    ("a nested namespace hides the one the later unit means",
     '#include "support.h"\nnamespace app { int A() { return testing::U(1); } }\n',
     '#include "plain.h"\nnamespace app { struct T : testing::Test {}; }\n',
     ["app::testing"]),
    ("a nested namespace the later unit sees itself",
     '#include "support.h"\nnamespace app { int A() { return testing::U(1); } }\n',
     '#include "support.h"\nnamespace app { int B() { return testing::U(2); } }\n',
     []),
    ("a struct in the namespace hides the global one the later unit means",
     '#include "core.h"\nnamespace app { int A() { return Spec{}.B; } }\n',
     '#include "capi.h"\nnamespace app { int B() { return Spec{}.A; } }\n',
     ["Spec"]),
    ("the code of a new header meets an internal alias",
     'namespace app { namespace { using Handle = long; } }\n',
     '#include "uses.h"\nnamespace app { int B() { return Twice(1); } }\n',
     ["Handle"]),
    ("a nested namespace the later unit never names",
     '#include "support.h"\nnamespace app { int A() { return testing::U(1); } }\n',
     '#include "plain.h"\nnamespace app { int B() { return Plain(); } }\n',
     []),
]


class UnityCheckTest(unittest.TestCase):
    def test_cases(self):
        with tempfile.TemporaryDirectory() as root:
            for name, text in HEADERS.items():
                with open(os.path.join(root, name), "w") as f:
                    f.write(textwrap.dedent(text))
            for name, earlier, later, expected in CASES:
                with self.subTest(name):
                    paths = []
                    for i, text in enumerate((earlier, later)):
                        path = os.path.join(root, "unit%d.cpp" % i)
                        with open(path, "w") as f:
                            f.write(text)
                        paths.append(path)
                    batch = uc.Batch()
                    batch.add(paths[0], *uc.local_names(paths[0]))
                    self.assertEqual(sorted(set(batch.clashes(*uc.local_names(paths[1])))), expected)


if __name__ == "__main__":
    unittest.main()
