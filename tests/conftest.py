import os
import sys

# The fixtures (chips, circuits) and the plain-Python transcription live
# beside the tests.
sys.path.insert(0, os.path.dirname(__file__))
