"""norvane inside the stacks people already run: each module here imports
its host package only when it is itself imported."""
