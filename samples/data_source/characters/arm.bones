// The arm's tracks in order; the elbow pad has no channel and stands still.
bones = ["arm_root", "shoulder", "elbow", "wrist", "elbow_pad"]
