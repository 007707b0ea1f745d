# Type stubs of the extension module tovri (tovri.cpp), shipped beside it with
# py.typed.
from typing import NamedTuple, Optional, Sequence, Tuple, TypedDict, Union

import numpy as np
import numpy.typing as npt

__version__: str

_Page = npt.NDArray[Union[np.uint8, np.uint16, np.float32, np.float64, np.bool_]]
_Mask = npt.NDArray[Union[np.uint8, np.bool_]]
_Grey = npt.NDArray[np.uint8]
_Size = Union[int, str]

class _Setting(TypedDict):
    region_size: _Size
    sensitivity: float
    lower_bound: int
    upper_bound: int
    q: float
    p1: float
    p2: float
    despeckle: Optional[Tuple[_Size, _Size]]

BATCH: _Setting
TYPICAL: _Setting

class Scores(NamedTuple):
    fm: float
    fps: float
    psnr: float
    drd: float

class Measures(NamedTuple):
    ink_share: float
    contrast: float
    specks: int
    speck_share: float
    stroke_width: float
    dark_border: float

def binarize(
    page: _Page,
    region_size: _Size = ...,
    sensitivity: float = ...,
    lower_bound: int = ...,
    upper_bound: int = ...,
    q: float = ...,
    p1: float = ...,
    p2: float = ...,
    despeckle: Optional[Tuple[_Size, _Size]] = ...,
    dpi: float = ...,
    threads: int = ...,
    out: Optional[Sequence[Optional[_Grey]]] = ...,  # three: rough_mask, background, result
) -> Tuple[_Grey, _Grey, _Grey]: ...
def niblack_threshold(
    page: _Page,
    region_size: _Size = ...,
    sensitivity: float = ...,
    lower_bound: int = ...,
    upper_bound: int = ...,
    dpi: float = ...,
    threads: int = ...,
    out: Optional[_Grey] = ...,
) -> _Grey: ...
def estimate_background(
    page: _Page,
    rough_mask: _Mask,
    region_size: _Size = ...,
    dpi: float = ...,
    threads: int = ...,
    out: Optional[_Grey] = ...,
) -> _Grey: ...
def final_threshold(
    page: _Page,
    background: _Grey,
    rough_mask: _Mask,
    q: float = ...,
    p1: float = ...,
    p2: float = ...,
    threads: int = ...,
    out: Optional[_Grey] = ...,
) -> _Grey: ...
def threshold(
    page: _Page,
    region_size: _Size = ...,
    sensitivity: float = ...,
    lower_bound: int = ...,
    upper_bound: int = ...,
    q: float = ...,
    p1: float = ...,
    p2: float = ...,
    dpi: float = ...,
    threads: int = ...,
) -> npt.NDArray[np.float64]: ...
def despeckle(
    mask: _Mask,
    max_area: _Size = ...,
    max_distance: _Size = ...,
    dpi: float = ...,
    threads: int = ...,
    out: Optional[_Grey] = ...,
    page: Optional[_Page] = ...,
    background: Optional[_Grey] = ...,
    rough_mask: Optional[_Mask] = ...,
    q: float = ...,
    p1: float = ...,
    p2: float = ...,
) -> _Grey: ...
def to_grey(page: _Page, threads: int = ...) -> _Grey: ...
def score(result: _Mask, truth: _Mask) -> Scores: ...
def measure(page: _Page, result: _Mask, dpi: float = ..., threads: int = ...) -> Measures: ...
