"""``python -m tarnwick_adapters.hooks``: the ``tarnwick-hook`` command."""

import sys

from tarnwick_adapters.hooks._cli import main

sys.exit(main())
