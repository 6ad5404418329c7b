"""``python -m tarnu_tools`` is the ``tarnu`` command."""

import sys

from tarnu_tools.cli import main

sys.exit(main())
