import sys

from velmora.qcompiler.mapping.cli import main

sys.exit(main())
